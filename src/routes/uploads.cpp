#include "routes/uploads.hpp"

#include "core/static_files.hpp"
#include "core/uploads.hpp"

namespace pawlert {
namespace {

// The path after "/uploads/" names a file in the uploads directory.
// Answered at once: the file is opened here and sent by the server without blocking.
core::Task<void> ServeUploads(Context& ctx) {
    std::string_view rest = std::string_view(ctx.req.path).substr(std::string_view("/uploads/").size());
    serveFile(ctx.res, ctx.req, uploadsDir(), rest);
    co_return;
}

const Route kRoutes[] = {
    {.path = "/uploads/",
     .methods = ANY_METHOD,
     .handler = ServeUploads,
     .listing = {1900, "Uploads", "GET /uploads/..."},
     .prefix = true},
};

}  // namespace

std::span<const Route> uploadsRoutes() { return kRoutes; }

}  // namespace pawlert
