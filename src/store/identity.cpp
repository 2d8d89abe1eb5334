#include "store/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/event_loop.hpp"
#include "core/text.hpp"

namespace pawlert {
namespace {

// ---- session tokens ----

constexpr std::string_view kInsertToken =
    "INSERT INTO session_tokens (token_hash, user_id, issued_at, expires_at)"
    " VALUES (?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP() + INTERVAL ? SECOND)";
constexpr std::string_view kDeleteExpiredTokens =
    "DELETE FROM session_tokens WHERE user_id = ? AND expires_at <= UTC_TIMESTAMP()";
constexpr std::string_view kDeleteUserTokens = "DELETE FROM session_tokens WHERE user_id = ?";
constexpr std::string_view kDeleteOtherTokens = "DELETE FROM session_tokens WHERE user_id = ? AND token_hash <> ?";
// The whole seconds left, rounded down against the current time with its fraction, so a
// cached token never outlives its row's expiry.
constexpr std::string_view kLookupToken =
    "SELECT user_id, TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(6), expires_at) AS seconds_left FROM session_tokens"
    " WHERE token_hash = ? AND expires_at > UTC_TIMESTAMP()";
struct TokenRow {
    std::int64_t user_id = 0;
    std::int64_t seconds_left = 0;
    static constexpr auto columns =
        std::tuple{store::col("user_id", &TokenRow::user_id), store::col("seconds_left", &TokenRow::seconds_left)};
};

constexpr std::string_view kLogRevocation =
    "INSERT INTO token_revocations (user_id, created_at) VALUES (?, UTC_TIMESTAMP())";
constexpr std::string_view kLastRevocation = "SELECT COALESCE(MAX(id), 0) AS last_id FROM token_revocations";
struct LastRevocationRow {
    std::int64_t last_id = 0;
    static constexpr auto columns = std::tuple{store::col("last_id", &LastRevocationRow::last_id)};
};
constexpr std::string_view kRevocationsAfter = "SELECT id, user_id FROM token_revocations WHERE id > ?";
struct RevocationRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    static constexpr auto columns =
        std::tuple{store::col("id", &RevocationRow::id), store::col("user_id", &RevocationRow::user_id)};
};
constexpr std::string_view kDeleteOldRevocations =
    "DELETE FROM token_revocations WHERE created_at < UTC_TIMESTAMP() - INTERVAL 1 HOUR LIMIT 1000";

constexpr std::string_view kSelectRole = "SELECT COALESCE(role, 'user') AS role FROM users WHERE user_id = ?";
struct RoleRow {
    std::string role;
    static constexpr auto columns = std::tuple{store::col("role", &RoleRow::role)};
};

using Clock = std::chrono::steady_clock;

}  // namespace

// Digests of tokens known to be valid, with the moment the entry must be checked against
// the table again: the token's expiry, or sooner, so that a token deleted from the table
// (by another process, say) stops working within the re-check interval. A lookup that
// started before a revocation does not put its (maybe revoked) token back: callers read
// generation() before asking the database and pass it to put().
class TokenCache {
public:
    std::uint64_t generation() {
        std::shared_lock lock(mu_);
        return generation_;
    }
    std::optional<std::int64_t> find(const std::string& digest) {
        std::shared_lock lock(mu_);
        auto it = entries_.find(digest);
        if (it == entries_.end() || it->second.until <= Clock::now()) return std::nullopt;
        return it->second.userId;
    }
    void put(const std::string& digest, std::int64_t userId, Clock::time_point until, std::uint64_t seen) {
        std::unique_lock lock(mu_);
        if (seen != generation_) return;
        if (entries_.size() >= kMaxEntries) entries_.clear();  // crude but bounded
        entries_[digest] = {userId, until};
    }
    void forget(std::int64_t userId) {
        std::unique_lock lock(mu_);
        ++generation_;
        std::erase_if(entries_, [userId](const auto& e) { return e.second.userId == userId; });
    }
    std::size_t size() {
        std::shared_lock lock(mu_);
        return entries_.size();
    }

private:
    static constexpr std::size_t kMaxEntries = 100000;
    struct Entry {
        std::int64_t userId;
        Clock::time_point until;
    };
    std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t generation_ = 0;
};

namespace {

// The revocation log as one process reads it. Ids are drawn before commit, so a row may
// become visible after rows with higher ids (concurrent transactions, several cluster
// nodes): every row above `floor_` is read again on each pass until the highest id seen
// lateWindow ago, and `applied_` keeps each row from being applied twice.
class RevocationReader {
public:
    RevocationReader(store::Store& store, TokenCache& cache) : store_(store), cache_(cache) {}

    core::Task<void> pass(Clock::time_point now) {
        if (!started_) {
            // Only revocations from now on matter: the cache holds nothing older yet.
            store::One<LastRevocationRow> last = co_await store_.selectOne<LastRevocationRow>(kLastRevocation);
            if (!last.row) co_return;
            floor_ = last.row->last_id;
            started_ = true;
            nextCleanup_ = now;
            co_return;
        }
        store::Rows<RevocationRow> revoked = co_await store_.select<RevocationRow>(kRevocationsAfter, floor_);
        if (!revoked.ok()) co_return;  // read again on the next pass
        std::int64_t highest = floor_;
        for (const RevocationRow& r : revoked) {
            highest = std::max(highest, r.id);
            if (applied_.insert(r.id).second) cache_.forget(r.user_id);
        }
        marks_.emplace_back(now, highest);
        while (!marks_.empty() && now - marks_.front().first >= kLateWindow) {
            floor_ = std::max(floor_, marks_.front().second);
            marks_.pop_front();
        }
        applied_.erase(applied_.begin(), applied_.upper_bound(floor_));
        if (now >= nextCleanup_) {
            sql::Result cleaned = co_await store_.execute(kDeleteOldRevocations);  // any process may do it
            sql::ignore(cleaned);
            nextCleanup_ = now + kCleanupInterval;
        }
    }

private:
    static constexpr auto kLateWindow = std::chrono::seconds(30);
    static constexpr auto kCleanupInterval = std::chrono::minutes(5);

    store::Store& store_;
    TokenCache& cache_;
    bool started_ = false;
    std::int64_t floor_ = 0;
    std::set<std::int64_t> applied_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> marks_;  // highest id seen at each pass
    Clock::time_point nextCleanup_;
};

std::string digestOf(std::string_view token) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return std::string(hex, 2 * crypto_hash_sha256_BYTES);
}

bool isTokenText(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// ---- passwords ----

constexpr unsigned long long kOpsLimit = 2;          // passes
constexpr std::size_t kMemLimit = 19 * 1024 * 1024;  // 19 MiB

}  // namespace

Identity::Identity(store::Store& store, long tokenLifetimeSeconds, long recheckSeconds)
    : store_(store),
      lifetimeSeconds_(tokenLifetimeSeconds),
      recheckSeconds_(recheckSeconds),
      cache_(std::make_unique<TokenCache>()) {}

Clock::time_point Identity::cachedUntil(long validSeconds) const {
    return Clock::now() + std::chrono::seconds(std::min(validSeconds, recheckSeconds_));
}

Identity::~Identity() = default;

core::Task<RoleResult> Identity::getUserRole(std::int64_t userId) {
    store::One<RoleRow> res = co_await store_.selectOne<RoleRow>(kSelectRole, userId);
    if (!res.ok()) co_return RoleResult{{}, res.error};
    if (!res.row) co_return RoleResult{{}, std::string(sql::kNoRows)};
    co_return RoleResult{res.row->role, {}};
}

core::Task<std::string> Identity::issueToken(std::int64_t userId, std::string& token) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string digest = digestOf(std::string_view(hex, 64));

    std::uint64_t seen = cache_->generation();
    sql::Result expired = co_await store_.execute(kDeleteExpiredTokens, userId);  // housekeeping
    sql::ignore(expired);
    sql::Result res = co_await store_.execute(kInsertToken, digest, userId, lifetimeSeconds_);
    if (!res) co_return res.error;
    cache_->put(digest, userId, cachedUntil(lifetimeSeconds_), seen);
    token.assign(hex, 64);
    co_return std::string();
}

std::string_view bearerToken(std::string_view authorization) {
    if (authorization.size() < 7 || !iequals(authorization.substr(0, 6), "Bearer") || authorization[6] != ' ')
        return {};
    return authorization.substr(7);
}

// The cache's lock is taken and released inside each of its calls, never held across a wait.
core::Task<std::optional<std::int64_t>> Identity::tokenUser(std::string_view token) {
    if (!isTokenText(token)) co_return std::nullopt;
    std::string digest = digestOf(token);
    if (auto cached = cache_->find(digest)) co_return cached;
    std::uint64_t seen = cache_->generation();
    store::One<TokenRow> found = co_await store_.selectOne<TokenRow>(kLookupToken, digest);
    if (!found.row) co_return std::nullopt;
    cache_->put(digest, found.row->user_id, cachedUntil(found.row->seconds_left), seen);
    co_return found.row->user_id;
}

core::Task<bool> Identity::verifyClaim(std::string_view token, std::int64_t userId) {
    std::optional<std::int64_t> owner = co_await tokenUser(token);
    co_return owner && *owner == userId;
}

core::Task<bool> Identity::isAdmin(std::string_view token) {
    std::optional<std::int64_t> user = co_await tokenUser(token);
    if (!user) co_return false;
    RoleResult role = co_await getUserRole(*user);
    co_return role.ok() && role.role == "admin";
}

// The other processes drop the account's cached tokens when they read the logged row; a
// token that survived the revocation is then simply looked up again.
core::Task<std::string> Identity::revokeTokens(sql::Tx& tx, std::int64_t userId) {
    sql::Result res = co_await tx.execute(kDeleteUserTokens, userId);
    if (res) res = co_await tx.execute(kLogRevocation, userId);
    co_return res ? std::string() : res.error;
}

core::Task<std::string> Identity::revokeOtherTokens(sql::Tx& tx, std::int64_t userId, std::string_view keep) {
    // A caller without a token of the expected form keeps nothing: no digest equals "".
    std::string keepDigest = isTokenText(keep) ? digestOf(keep) : std::string();
    sql::Result res = co_await tx.execute(kDeleteOtherTokens, userId, keepDigest);
    if (res) res = co_await tx.execute(kLogRevocation, userId);
    co_return res ? std::string() : res.error;
}

std::size_t Identity::cachedTokens() const { return cache_->size(); }

void Identity::forgetTokens(std::int64_t userId) { cache_->forget(userId); }

void Identity::watchRevocations(std::chrono::milliseconds interval) {
    watcher_ = std::jthread([this, interval](std::stop_token stop) {
        RevocationReader reader(store_, *cache_);
        std::mutex mu;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            // This thread is no event loop: each pass blocks it for its statements.
            core::runBlocking(reader.pass(Clock::now()));
            std::unique_lock lock(mu);
            wake.wait_for(lock, stop, interval, [] { return false; });
        }
    });
}

std::string hashPassword(std::string_view password, std::string& hash) {
    char out[crypto_pwhash_STRBYTES];
    int rc = crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                                   crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) return "password hashing failed (out of memory)";
    hash = out;
    return {};
}

bool isPasswordHash(std::string_view stored) {
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

// A hash of a random password nobody knows, made with the parameters above.
constexpr std::string_view kDummyHash =
    "$argon2id$v=19$m=19456,t=2,p=1$zfw+bt9meTL2mfPFIGF6fg$BtOMOb41Np5I/n2pc4KCiM95/K3iDtLGNtYA7dSoQic";

void rejectPassword(std::string_view password) {
    bool unused = false;
    (void)verifyPassword(password, kDummyHash, unused);
}

bool verifyPassword(std::string_view password, std::string_view stored, bool& needsUpgrade) {
    needsUpgrade = false;
    if (stored.empty()) {
        rejectPassword(password);
        return false;
    }
    if (isPasswordHash(stored)) {
        std::string hash(stored);  // needs a terminating NUL
        return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    }
    bool equal =
        stored.size() == password.size() && sodium_memcmp(stored.data(), password.data(), password.size()) == 0;
    needsUpgrade = equal;
    return equal;
}

}  // namespace pawlert
