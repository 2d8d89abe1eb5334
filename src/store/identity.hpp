#pragma once
// Who is acting: the acting-user lookups, session tokens, the administrator gate and
// the password rule.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/task.hpp"
#include "store/store.hpp"

namespace pawlert {

// users.role with NULL read as "user"; error holds the database error, or kNoRows.
struct RoleResult {
    std::string role;
    std::string error;
    bool ok() const { return error.empty(); }
};

// ---- Session tokens ----
// Tokens are 32 random bytes as 64 lowercase hex characters. The database keeps only a
// SHA-256 digest of each with its user and expiry, so every process behind a load
// balancer accepts them and they survive restarts; a small in-process cache saves the
// lookup on repeat requests, and asks the table again at least every recheckSeconds, so a
// token deleted there stops working in every process within that time. A revocation (a
// password change or reset) also writes a row to a revocation log, which every process reads
// once a second to drop that account's cached tokens at once.
class TokenCache;

// The token of an Authorization header value "Bearer <token>" (the scheme word in any letter
// case), or "".
std::string_view bearerToken(std::string_view authorization);

// The acting-user lookups, the token store and the administrator check, over one store.
class Identity {
public:
    Identity(store::Store& store, long tokenLifetimeSeconds, long recheckSeconds = 60);
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    core::Task<RoleResult> getUserRole(std::int64_t userId);

    // Creates and records a token for the user. Completes with "" and sets token, or the error text.
    core::Task<std::string> issueToken(std::int64_t userId, std::string& token);
    // The user a bearer token (the text after "Bearer ", see bearerToken) was issued to, if valid.
    core::Task<std::optional<std::int64_t>> tokenUser(std::string_view token);
    // True when the token was issued to userId.
    core::Task<bool> verifyClaim(std::string_view token, std::int64_t userId);
    // True when the token belongs to a user whose role is "admin".
    core::Task<bool> isAdmin(std::string_view token);
    // Revoking the tokens of a user (a password change): revokeTokens deletes all of them,
    // revokeOtherTokens all but the caller's own bearer token `keep`, inside the caller's
    // transaction, and log the revocation there for the other processes; once it has
    // committed, forgetTokens drops the user's tokens from this process's cache (a kept token
    // is simply looked up again). Complete with "" or the error text.
    core::Task<std::string> revokeTokens(sql::Tx& tx, std::int64_t userId);
    core::Task<std::string> revokeOtherTokens(sql::Tx& tx, std::int64_t userId, std::string_view keep);
    void forgetTokens(std::int64_t userId);
    // Tokens held in this process's cache now (for the metrics).
    std::size_t cachedTokens() const;

    // Starts reading the revocation log every interval, from the revocations logged after
    // this call, on a thread of its own (no event loop: it blocks on its statements) that
    // stops when this object goes away.
    void watchRevocations(std::chrono::milliseconds interval = std::chrono::seconds(1));

private:
    // When a cache entry must be checked again: after validSeconds, or the re-check interval
    // when that is shorter.
    std::chrono::steady_clock::time_point cachedUntil(long validSeconds) const;

    store::Store& store_;
    long lifetimeSeconds_;
    long recheckSeconds_;
    std::unique_ptr<TokenCache> cache_;
    // Last: stopped and joined before the cache and the store it reads go away.
    std::jthread watcher_;
};

// ---- Passwords ----
// Argon2id in libsodium's self-describing string form. Plain blocking calls: the routes run
// them on the hashing pool (Context::hashing), whose threads (PASSWORD_THREADS) bound the
// hashing done at once, so bursts cannot exhaust memory and no event loop waits on them.
std::string hashPassword(std::string_view password, std::string& hash);  // "" or error
bool isPasswordHash(std::string_view stored);
// Verifies against a hash, or compares a stored clear-text value. needsUpgrade is set
// when the stored value is clear text that matched (the caller stores the hash). An empty
// stored value matches nothing (and takes as long as a hash to say so).
bool verifyPassword(std::string_view password, std::string_view stored, bool& needsUpgrade);
// Takes as long as verifying against a hash, and fails: a login for an account that does
// not exist costs the same as a wrong password, so timing does not tell which accounts exist.
void rejectPassword(std::string_view password);

}  // namespace pawlert
