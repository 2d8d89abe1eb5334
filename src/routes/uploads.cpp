#include "routes/uploads.hpp"

#include "core/static_files.hpp"
#include "core/uploads.hpp"

namespace pawlert {
namespace {

// The path after "/uploads/" names a file in the uploads directory.
void ServeUploads(Context& ctx) {
    std::string_view rest = std::string_view(ctx.req.path).substr(std::string_view("/uploads/").size());
    serveFile(ctx.res, ctx.req, uploadsDir(), rest);
}

const Route kRoutes[] = {
    {.path = "/uploads/",
     .methods = ANY_METHOD,
     .handler = ServeUploads,
     .listing = {1900, "Uploads", "GET /uploads/..."},
     .prefix = true,
     .lane = Lane::Inline},
};

}  // namespace

std::span<const Route> uploadsRoutes() { return kRoutes; }

}  // namespace pawlert
