/*
 * Turns declared Route entries into router handlers and applies each route's gate, method check
 * and identity rule before its handler. RouteTable::add wraps each route in a handler that
 * dispatch() runs in that route's own share of database connections, and serveRoute() applies the
 * checks in order. Context carries the acting user. identify() picks the claim from the rule's
 * sources, judge() and judgeId() decide which Answer a claim earns, and requirements() then checks
 * role and volunteer record. printListing and printTable write the routes out for start-up and
 * inspection.
 */
#include "routes/route.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace pawlert {
namespace {

const std::string kDash44(44, '-');

struct MethodName {
    std::string_view name;
    unsigned bit;
};
constexpr MethodName kMethodNames[] = {
    {"GET", GET}, {"POST", POST}, {"PUT", PUT}, {"DELETE", DELETE}, {"PATCH", PATCH}};

bool methodAllowed(unsigned methods, std::string_view method) {
    // ANY_METHOD accepts every method name, including ones not in the table.
    if (methods == ANY_METHOD) return true;
    for (const MethodName& n : kMethodNames)
        if (n.name == method) return (methods & n.bit) != 0;
    return false;
}

std::string_view sourceText(const Request& r, Source s, std::string& scratch) {
    switch (s) {
        case Source::Header:
            return r.header("X-User-ID");
        case Source::HeaderTrimmed:
            return trimSpace(r.header("X-User-ID"));
        case Source::Query:
            // The query value is copied into the caller's scratch so the returned view, trimmed or
            // not, stays valid as long as scratch lives.
            scratch = r.query("user_id");
            return scratch;
        case Source::QueryTrimmed:
            scratch = r.query("user_id");
            return trimSpace(scratch);
        case Source::None:
        case Source::Token:
            break;
    }
    return {};
}

}  // namespace

void Context::fail(const Answer& a) {
    switch (a.form) {
        case Form::Json:
            return writeJSONFailure(res, a.status, a.message);
        case Form::Empty:
            // The Empty form sends the status alone, with the route's JSON content type and no
            // body.
            res.set("Content-Type", std::string(route.jsonType));
            res.status = a.status;
            res.body.clear();
            return;
        case Form::Plain:
            break;
    }
    writeError(res, a.status, a.message);
}

core::Task<bool> Context::identify() {
    const IdentityRule& rule = *route.identity;
    if (rule.first == Source::Token) {
        std::optional<std::int64_t> user = co_await identity().tokenUser(bearerToken());
        if (!user) {
            // No Authorization header at all earns `missing`; a header whose token names no user
            // earns `invalid`.
            fail(req.header("Authorization").empty() ? rule.missing : rule.invalid);
            co_return false;
        }
        userId = *user;
        co_return co_await requirements();
    }
    std::string scratch, second;
    std::string_view claim = sourceText(req, rule.first, scratch);
    // With secondOnFailure the first claim is judged silently. If it is accepted, the user is set;
    // otherwise the second source is read and only its failure is answered below.
    if (rule.secondOnFailure) {
        std::int64_t id = 0;
        if (const bool holds = co_await judge(claim, id) == nullptr; holds) {
            userId = id;
            co_return co_await requirements();
        }
        claim = sourceText(req, rule.second, second);
    } else if (claim.empty() && rule.second != Source::None) {
        claim = sourceText(req, rule.second, second);
    }
    co_return co_await identify(claim);
}

core::Task<bool> Context::identify(std::string_view claim) {
    if (const bool holds = !co_await this->claim(claim); holds) co_return false;
    co_return co_await requirements();
}

core::Task<bool> Context::identifyId(std::int64_t claim) {
    if (const bool holds = !co_await claimId(claim); holds) co_return false;
    co_return co_await requirements();
}

core::Task<bool> Context::identifyId(std::int64_t claim, const Answer& bad) {
    if (const bool holds = co_await judgeId(claim) != nullptr; holds) {
        fail(bad);
        co_return false;
    }
    userId = claim;
    co_return co_await requirements();
}

core::Task<bool> Context::claim(std::string_view text) {
    std::int64_t id = 0;
    if (const Answer* a = co_await judge(text, id)) {
        fail(*a);
        co_return false;
    }
    userId = id;
    co_return true;
}

core::Task<bool> Context::claimId(std::int64_t id) {
    if (const Answer* a = co_await judgeId(id)) {
        fail(*a);
        co_return false;
    }
    userId = id;
    co_return true;
}

core::Task<const Answer*> Context::judge(std::string_view text, std::int64_t& id) {
    const IdentityRule& rule = *route.identity;
    if (text.empty()) co_return &rule.missing;
    // parseInt returns error text, so non-empty means malformed. With `exact`, "07" parses to 7
    // but "7" differs from "07", so it is answered `invalid`.
    if (!parseInt(text, id).empty() || (rule.exact && std::to_string(id) != text)) co_return &rule.invalid;
    co_return co_await judgeId(id);
}

core::Task<const Answer*> Context::judgeId(std::int64_t id) {
    // Zero and negative ids are refused before the identity service is asked.
    if (id < 1) co_return &route.identity->invalid;
    if (const bool holds = !co_await identity().verifyClaim(bearerToken(), id); holds) co_return &route.identity->invalid;
    co_return nullptr;
}

core::Task<bool> Context::requirements() {
    const IdentityRule& rule = *route.identity;
    if (!rule.role.empty()) {
        RoleResult role = co_await identity().getUserRole(userId);
        if (!role.ok()) {
            fail(rule.roleFailed);
            co_return false;
        }
        if (role.role != rule.role) {
            fail(rule.wrongRole);
            co_return false;
        }
    }
    if (rule.volunteer) {
        store::VolunteerLookup found = co_await store::findVolunteerByUser(store(), userId, rule.approval);
        if (!found.ok() || !found.volunteer) {
            fail(rule.noVolunteer);
            co_return false;
        }
        // A status of 0 means notApproved was left unset, so an unapproved record found under
        // Approval::Any is then accepted.
        if (rule.notApproved.status != 0 && !found.volunteer->isApproved) {
            fail(rule.notApproved);
            co_return false;
        }
        // The record is kept only after every check has passed.
        volunteer = std::move(found.volunteer);
    }
    co_return true;
}

void RouteTable::add(const Route& route) {
    if (!route.handler) return;
    // Each route draws its database connections from a share of its own (see sql::Database).
    Handler h = [this, &route, share = ++routes_](Response& w, const Request& r) {
        return dispatch(route, share, w, r);
    };
    // Metrics are looked up by path once here, at registration.
    RouteAdmission admission{bodyLimit_, route.uploads, metrics_ ? &metrics_->route(route.path) : nullptr};
    if (route.prefix)
        router_.handlePrefix(std::string(route.path), std::move(h), admission);
    else
        router_.handle(std::string(route.path), std::move(h), admission);
}

core::Task<void> RouteTable::dispatch(const Route& route, unsigned share, Response& w, const Request& r) const {
    const core::TaskEnv* outer = co_await core::currentEnv{};
    // The event loop is taken from the enclosing task, if any, and only the connection share is
    // replaced.
    const core::TaskEnv env{outer ? outer->loop : nullptr, share};
    co_await serveRoute(route, w, r).in(&env);
}

core::Task<void> RouteTable::serveRoute(const Route& route, Response& w, const Request& r) const {
    // The administrator gate runs before the method check, so a non-administrator gets 403 even
    // for a method the route does not serve.
    if (const bool holds = route.admin && !co_await services_.identity.isAdmin(bearerToken(r.header("Authorization"))); holds)
        co_return writeError(w, 403, "Forbidden");
    Context ctx(services_, route, r, w);
    if (!methodAllowed(route.methods, r.method)) {
        if (route.methodNotAllowed) co_return ctx.fail(*route.methodNotAllowed);
        co_return writeError(w, 405, "Method not allowed");
    }
    // Deferred rules are skipped here; the handler must call identify() itself.
    if (const bool holds = route.identity && !route.identity->deferred && !co_await ctx.identify(); holds) co_return;
    co_await route.handler(ctx);
}

void printListing(std::span<const Route> routes) {
    std::vector<const Route*> listed;
    for (const Route& route : routes)
        if (!route.listing.group.empty()) listed.push_back(&route);
    // stable_sort keeps declaration order among lines with the same place.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Route* a, const Route* b) { return a->listing.place < b->listing.place; });
    std::string_view group;
    for (const Route* route : listed) {
        // The heading is printed on every change between consecutive lines, so one group split by
        // another group's place gets its heading again. The first listed line always prints one,
        // since listed groups are never empty.
        if (route->listing.group != group) {
            group = route->listing.group;
            log::processBlocking(kDash44);
            log::processBlocking(group);
        }
        log::processBlocking(route->listing.line);
    }
}

void printTable(std::span<const Route> routes, std::ostream& out) {
    for (const Route& route : routes) {
        out << route.path << (route.prefix ? "*" : "");
        if (route.methods == ANY_METHOD)
            out << " ANY";
        else
            for (const MethodName& n : kMethodNames)
                if (route.methods & n.bit) out << ' ' << n.name;
        out << '\n';
    }
}

}  // namespace pawlert
