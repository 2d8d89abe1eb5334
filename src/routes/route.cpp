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
            res.set("Content-Type", std::string(route.jsonType));
            res.status = a.status;
            res.body.clear();
            return;
        case Form::Plain:
            break;
    }
    writeError(res, a.status, a.message);
}

bool Context::identify() {
    const IdentityRule& rule = *route.identity;
    if (rule.first == Source::Token) {
        std::optional<std::int64_t> user = identity().tokenUser(bearerToken());
        if (!user) {
            fail(req.header("Authorization").empty() ? rule.missing : rule.invalid);
            return false;
        }
        userId = *user;
        return requirements();
    }
    std::string scratch, second;
    std::string_view claim = sourceText(req, rule.first, scratch);
    if (rule.secondOnFailure) {
        std::int64_t id = 0;
        if (judge(claim, id) == nullptr) {
            userId = id;
            return requirements();
        }
        claim = sourceText(req, rule.second, second);
    } else if (claim.empty() && rule.second != Source::None) {
        claim = sourceText(req, rule.second, second);
    }
    return identify(claim);
}

bool Context::identify(std::string_view claim) { return this->claim(claim) && requirements(); }

bool Context::identifyId(std::int64_t claim) { return claimId(claim) && requirements(); }

bool Context::identifyId(std::int64_t claim, const Answer& bad) {
    if (judgeId(claim) != nullptr) {
        fail(bad);
        return false;
    }
    userId = claim;
    return requirements();
}

bool Context::claim(std::string_view text) {
    std::int64_t id = 0;
    if (const Answer* a = judge(text, id)) {
        fail(*a);
        return false;
    }
    userId = id;
    return true;
}

bool Context::claimId(std::int64_t id) {
    if (const Answer* a = judgeId(id)) {
        fail(*a);
        return false;
    }
    userId = id;
    return true;
}

const Answer* Context::judge(std::string_view text, std::int64_t& id) {
    const IdentityRule& rule = *route.identity;
    if (text.empty()) return &rule.missing;
    if (!parseInt(text, id).empty() || (rule.exact && std::to_string(id) != text)) return &rule.invalid;
    return judgeId(id);
}

const Answer* Context::judgeId(std::int64_t id) {
    if (id < 1 || !identity().verifyClaim(bearerToken(), id)) return &route.identity->invalid;
    return nullptr;
}

bool Context::requirements() {
    const IdentityRule& rule = *route.identity;
    if (!rule.role.empty()) {
        RoleResult role = identity().getUserRole(userId);
        if (!role.ok()) {
            fail(rule.roleFailed);
            return false;
        }
        if (role.role != rule.role) {
            fail(rule.wrongRole);
            return false;
        }
    }
    if (rule.volunteer) {
        store::VolunteerLookup found = store::findVolunteerByUser(store(), userId, rule.approval);
        if (!found.ok() || !found.volunteer) {
            fail(rule.noVolunteer);
            return false;
        }
        if (rule.notApproved.status != 0 && !found.volunteer->isApproved) {
            fail(rule.notApproved);
            return false;
        }
        volunteer = std::move(found.volunteer);
    }
    return true;
}

void RouteTable::add(const Route& route) {
    if (!route.handler) return;
    Handler h = [this, &route](Response& w, const Request& r) { dispatch(route, w, r); };
    RouteAdmission admission{route.lane, bodyLimit_, route.uploads, metrics_ ? &metrics_->route(route.path) : nullptr};
    if (route.prefix)
        router_.handlePrefix(std::string(route.path), std::move(h), admission);
    else
        router_.handle(std::string(route.path), std::move(h), admission);
}

void RouteTable::dispatch(const Route& route, Response& w, const Request& r) const {
    if (route.admin && !services_.identity.isAdmin(bearerToken(r.header("Authorization"))))
        return writeError(w, 403, "Forbidden");
    Context ctx(services_, route, r, w);
    if (!methodAllowed(route.methods, r.method)) {
        if (route.methodNotAllowed) return ctx.fail(*route.methodNotAllowed);
        return writeError(w, 405, "Method not allowed");
    }
    if (route.identity && !route.identity->deferred && !ctx.identify()) return;
    route.handler(ctx);
}

void printListing(std::span<const Route> routes) {
    std::vector<const Route*> listed;
    for (const Route& route : routes)
        if (!route.listing.group.empty()) listed.push_back(&route);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Route* a, const Route* b) { return a->listing.place < b->listing.place; });
    std::string_view group;
    for (const Route* route : listed) {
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
