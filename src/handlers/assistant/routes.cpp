// The assistant routes (the AI first-aid chat): each route's path, methods, reply forms and
// listing line, and the identity rules that say who may call it and how its acting user is
// found.
#include "handlers/assistant/assistant.hpp"

namespace pawlert {
namespace {

// The assistant: the user_id of the JSON body or of the form, applied by the handler where it
// reads it. The JSON form answers a bad claim as a missing one.
const IdentityRule kAssistantUser = {
    .first = Source::None,
    .missing = {400, "Missing user_id"},
    .invalid = {400, "user_id ไม่ถูกต้อง"},
    .deferred = true,
};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/chat",
     .methods = POST,
     .handler = ChatHandler,
     .identity = &kAssistantUser,
     .listing = {400, "AI Chat", "POST /api/chat"},
     .uploads = Uploads::ExactForm},
};

}  // namespace

std::span<const Route> assistantRoutes() { return kRoutes; }

}  // namespace pawlert
