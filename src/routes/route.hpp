#pragma once
// Routes as data. Each route declares its path, the methods it serves,
// the form of its failure replies, who may call it (the administrator gate) and how the
// acting user is found (the identity rule). The dispatcher applies the entry before the
// handler runs and hands the handler a Context: the acting user, the volunteer record where
// the rule asked for one, the shared services and reply helpers in the route's form.
//
// Each area of src/handlers/ declares its routes beside its handlers (<area>/routes.cpp);
// adding a route is one line there and one function `core::Task<void> Name(Context&)`.
// Handlers are coroutines on their connection's event loop: every database step is awaited
// (co_await), and work that would block the loop (password hashing, file writes, calls to
// outside services) is handed to a bounded pool with the Context's offload helpers.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "core/event_loop.hpp"
#include "core/http.hpp"
#include "core/http_metrics.hpp"
#include "core/json.hpp"
#include "core/reply.hpp"
#include "core/router.hpp"
#include "core/settings.hpp"
#include "core/task.hpp"
#include "core/work_pool.hpp"
#include "store/identity.hpp"
#include "store/login_throttle.hpp"
#include "store/store.hpp"
#include "store/volunteers.hpp"

namespace pawlert {

namespace outbound {
class CallMetrics;
class MaxPlusClient;
}  // namespace outbound
struct ResetLimits;

// What handlers share, passed in at start-up (never a global).
struct Services {
    store::Store& store;
    Identity& identity;
    // The settings read at start-up.
    const Settings& settings;
    // The AI assistant's messages service.
    outbound::MaxPlusClient* maxplus = nullptr;
    // Where calls to outside services made by handlers (the reset mail) are counted; none: not counted.
    outbound::CallMetrics* outboundCalls = nullptr;
    // Counts failed logins and refuses attempts past its limits; none: no throttling.
    store::LoginThrottle* loginThrottle = nullptr;
    // Limits code requests and guesses of the password reset; none: no limits.
    const ResetLimits* resetLimits = nullptr;
    // Where work that would block an event loop runs (each bounded: a full queue is answered
    // 503 with Retry-After): password hashing (low priority), file writes of uploads, and
    // calls to outside services (mail, the assistant). None: the work runs in place.
    WorkPool* hashing = nullptr;
    WorkPool* files = nullptr;
    WorkPool* outside = nullptr;

};

// The form of a failure reply: plain text, the JSON object {"message", "success": false},
// or the status alone (no body, the route's JSON content type).
enum class Form : unsigned char { Plain, Json, Empty };

// One failure reply.
struct Answer {
    int status = 0;
    std::string_view message;
    Form form = Form::Plain;
};

// Where a claimed acting user is read from.
enum class Source : unsigned char {
    None,
    Header,         // X-User-ID as sent
    HeaderTrimmed,  // X-User-ID without surrounding white space
    Query,          // query user_id as sent
    QueryTrimmed,   // query user_id without surrounding white space
    Token,          // the request's bearer token's user (as the only source)
};

// How a route finds its acting user. Sources are tried in order; the first non-empty one
// is the claim. A claim that is not a decimal integer, not positive, or not verified by the
// request's session token is answered `invalid`. With Source::Token nothing is claimed: the
// acting user is the bearer token's user; no token is answered `missing`, one the service
// does not hold `invalid`. With `role` set, the user's role must be that role; with
// `volunteer`, the user must have an approved volunteer record.
struct IdentityRule {
    Source first = Source::Header;
    Source second = Source::None;
    Answer missing;
    Answer invalid;
    std::string_view role = {};
    Answer roleFailed = {};  // the role lookup failed (no such user, database error)
    Answer wrongRole = {};
    bool volunteer = false;
    Answer noVolunteer = {};
    // When set, the rule is not applied before the handler: the handler applies it with
    // ctx.identify() at the point its algorithm reads the user (after a body, for instance),
    // or with ctx.identify(claim) for a claim it read itself (a form field, a JSON member).
    bool deferred = false;
    // When set, a claim must be written exactly as the id's decimal form ("+7" and "07" are
    // answered `invalid`).
    bool exact = false;
    // When set, a first source that fails for any reason (missing, malformed, unverified)
    // gives way to the second; only the second source's failure is answered.
    bool secondOnFailure = false;
    // Which volunteer record `volunteer` asks for: an approved one (none is answered
    // noVolunteer), or any record, where an unapproved one is answered notApproved when that
    // answer is set and accepted otherwise.
    store::Approval approval = store::Approval::ApprovedOnly;
    Answer notApproved = {};
};

enum Method : unsigned {
    GET = 1,
    POST = 2,
    PUT = 4,
    DELETE = 8,
    PATCH = 16,
    ANY_METHOD = 0xffff,
};

class Context;
using HandlerFn = core::Task<void> (*)(Context&);

// A line of the start-up listing: its place in the listing (lines are printed by place,
// whichever area declares them), group heading and the line's text.
struct Listing {
    int place = 0;
    std::string_view group;
    std::string_view line;
};

struct Route {
    std::string_view path;
    unsigned methods = GET;
    HandlerFn handler = nullptr;            // nullptr: listed, not served yet
    Form failure = Form::Plain;             // form of ctx.fail()
    std::string_view jsonType = kJsonUtf8;  // content type of ctx.reply()
    const IdentityRule* identity = nullptr;
    bool admin = false;         // administrator gate: 403 "Forbidden" before anything else
    Listing listing = {};       // empty group: not in the start-up listing
    bool prefix = false;        // every path beginning with `path`
    bool afterListing = false;  // registered after the listing is printed
    // Replaces the plain 405 "Method not allowed" where the route answers it otherwise.
    std::optional<Answer> methodNotAllowed = std::nullopt;
    // Multipart bodies (uploads) keep the server's own limit; every other body is held to the
    // table's body limit (a JSON body, 1 MiB by default).
    Uploads uploads = Uploads::None;
};

class Context {
public:
    Context(Services& services, const Route& route, const Request& request, Response& response)
        : req(request), res(response), svc(services), route(route) {}

    const Request& req;
    Response& res;
    Services& svc;
    const Route& route;

    // The acting user once the route's identity rule has accepted it; 0 before.
    std::int64_t userId = 0;
    // The acting user's approved volunteer record, where the rule asked for one.
    std::optional<store::Volunteer> volunteer;

    store::Store& store() { return svc.store; }
    Identity& identity() { return svc.identity; }
    // The request's bearer token (the text after "Bearer " of Authorization), or "".
    std::string_view bearerToken() const { return pawlert::bearerToken(req.header("Authorization")); }
    // Whether the body is an upload (a multipart form) by the route's rule, as it was admitted.
    bool uploaded() const { return isUpload(route.uploads, req); }

    // A JSON success in the route's content type.
    void reply(const json::Value& v, int status = 200) { writeJSON(res, v, status, route.jsonType); }
    // A failure in the route's form, or in an explicit one.
    void fail(int status, std::string_view message) { fail({status, message, route.failure}); }
    void fail(const Answer& a);
    void failJson(int status, std::string_view message) { writeJSONFailure(res, status, message); }

    // Applies the route's identity rule from its declared sources (for deferred rules).
    // Completes with false after answering. (The claim text must outlive the call: await
    // each at once.)
    [[nodiscard]] core::Task<bool> identify();
    // Applies the rule to a claim the handler read itself (a form field or JSON member):
    // text as sent, or an id already decoded.
    [[nodiscard]] core::Task<bool> identify(std::string_view claim);
    [[nodiscard]] core::Task<bool> identifyId(std::int64_t claim);
    // The same in two steps, for algorithms that read more input between them: the claim
    // (missing, malformed or unverified; sets userId), then the role and volunteer requirements.
    [[nodiscard]] core::Task<bool> claim(std::string_view text);
    [[nodiscard]] core::Task<bool> claimId(std::int64_t id);
    [[nodiscard]] core::Task<bool> requirements();
    // The same, answering a claim that is not positive or not verified with `bad` instead of
    // the rule's `invalid` (for a route whose request forms answer it differently).
    [[nodiscard]] core::Task<bool> identifyId(std::int64_t claim, const Answer& bad);

    // Runs fn off the event loop and completes with its value: on the hashing pool (password
    // hashing and checks), the files pool (writing or removing upload files) or the pool for
    // calls to outside services. A full pool throws core::Overloaded, answered 503 with
    // Retry-After; fn's captures must outlive the call (await it at once).
    template <class Fn>
    auto hashing(Fn fn) {
        return core::offload(svc.hashing, std::move(fn), core::Overloaded::Pool::Password);
    }
    template <class Fn>
    auto files(Fn fn) {
        return core::offload(svc.files, std::move(fn));
    }
    template <class Fn>
    auto outside(Fn fn) {
        return core::offload(svc.outside, std::move(fn));
    }

private:
    // The answer a claim earns, or nullptr when it names a verified user (then set in id).
    core::Task<const Answer*> judge(std::string_view text, std::int64_t& id);
    core::Task<const Answer*> judgeId(std::int64_t id);
};

// The dispatcher over the core router (exact paths, the prefix route, clean-path redirects
// and 404): the route's gate, method check and identity rule, then its handler.
class RouteTable {
public:
    static constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;
    // bodyLimit: the largest body a route takes, uploads aside. With metrics, each route's
    // requests are counted under its path.
    explicit RouteTable(Services& services, std::uint64_t bodyLimit = kDefaultBodyLimit,
                        metrics::HttpMetrics* metrics = nullptr)
        : services_(services), bodyLimit_(bodyLimit), metrics_(metrics) {}
    // Serves one entry (entries without a handler are skipped).
    void add(const Route& route);
    core::Task<void> serve(Response& w, const Request& r) const { return router_.serve(w, r); }
    // The body limit and metrics of the entry that serves the request.
    Admission admit(const Request& r) const { return router_.admit(r); }

private:
    // Runs the route in the share of database connections given to it.
    core::Task<void> dispatch(const Route& route, unsigned share, Response& w, const Request& r) const;
    core::Task<void> serveRoute(const Route& route, Response& w, const Request& r) const;
    Services& services_;
    std::uint64_t bodyLimit_;
    metrics::HttpMetrics* metrics_;
    Router router_;
    unsigned routes_ = 0;  // routes added so far
};

// Prints the endpoint listing of the listed routes, in the order of their places: a line of
// 44 hyphens and the heading whenever the group changes, then the route's line.
void printListing(std::span<const Route> routes);

// Writes one line per route: its path ("*" after a prefix route's) and the methods it serves
// ("ANY" for every method).
void printTable(std::span<const Route> routes, std::ostream& out);

}  // namespace pawlert
