// The conversations routes (case chat messages, summary, read marker, reporter lookup):
// each route's path, methods, reply forms and listing line, and the identity rules that say
// who may call it and how its acting user is found.
#include "handlers/conversations/conversations.hpp"

namespace pawlert {
namespace {

// Conversations: X-User-ID trimmed, else the query user_id trimmed.
const IdentityRule kConversationUser = {
    .first = Source::HeaderTrimmed,
    .second = Source::QueryTrimmed,
    .missing = {401, "ไม่พบ User ID", Form::Json},
    .invalid = {401, "ไม่พบ User ID", Form::Json},
};
// The summary answers a missing or bad user with the status alone.
const IdentityRule kSummaryUser = {
    .first = Source::HeaderTrimmed,
    .second = Source::QueryTrimmed,
    .missing = {401, "", Form::Empty},
    .invalid = {401, "", Form::Empty},
};
// Marking read: the body's receiver_id is the acting user, checked once the body is decoded.
const IdentityRule kChatReceiver = {
    .first = Source::None,
    .missing = {401, "ไม่พบ User ID", Form::Json},
    .invalid = {401, "ไม่พบ User ID", Form::Json},
    .deferred = true,
};
// The reporter of a case: the bearer token's user, who must take part in the case.
const IdentityRule kCaseParticipant = {
    .first = Source::Token,
    .missing = {401, "Unauthorized", Form::Json},
    .invalid = {401, "Unauthorized", Form::Json},
};
const Answer kChatMethodNotAllowed = {405, "Method not allowed", Form::Json};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/chat/send",
     .methods = POST,
     .handler = SendChatMessage,
     .failure = Form::Json,
     .identity = &kConversationUser,
     .listing = {500, "Chat", "POST /api/chat/send"},
     .methodNotAllowed = kChatMethodNotAllowed},
    {.path = "/api/chat/messages",
     .methods = GET,
     .handler = GetChatMessages,
     .failure = Form::Json,
     .identity = &kConversationUser,
     .listing = {510, "Chat", "GET  /api/chat/messages"},
     .methodNotAllowed = Answer{405, "", Form::Empty}},
    {.path = "/api/chat/read",
     .methods = POST,
     .handler = MarkChatAsRead,
     .failure = Form::Json,
     .identity = &kChatReceiver,
     .listing = {520, "Chat", "POST /api/chat/read"},
     .methodNotAllowed = kChatMethodNotAllowed},
    {.path = "/api/chat/summary",
     .methods = ANY_METHOD,
     .handler = GetChatSummary,
     .failure = Form::Empty,
     .identity = &kSummaryUser,
     .listing = {530, "Chat", "GET  /api/chat/summary"}},
    {.path = "/api/report/reporter",
     .methods = GET,
     .handler = GetReportReporter,
     .failure = Form::Json,
     .identity = &kCaseParticipant,
     .listing = {540, "Chat", "GET  /api/report/reporter"},
     .methodNotAllowed = kChatMethodNotAllowed},
};

}  // namespace

std::span<const Route> conversationsRoutes() { return kRoutes; }

}  // namespace pawlert
