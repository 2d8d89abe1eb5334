#pragma once
// Who is acting: the acting-user lookups, session tokens, the administrator gate and
// the password rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace pawlert {

// An acting-user lookup's outcome: a positive id, or an internal error text.
struct UserIdResult {
    std::int64_t id = 0;
    std::string error;
    bool ok() const { return error.empty(); }
};

inline constexpr std::string_view kInvalidUserId = "invalid user id";
inline constexpr std::string_view kMissingHeaderUserId = "missing X-User-ID";
inline constexpr std::string_view kMissingUserId = "missing user id";

// The header X-User-ID as sent (not trimmed); verified against the session token.
UserIdResult getUserIDFromRequest(const Request& r);
// The header X-User-ID trimmed, else the query user_id trimmed; verified against the token.
UserIdResult getVolunteerUserID(const Request& r);

// users.role with NULL read as "user"; error holds the database error, or kNoRows.
struct RoleResult {
    std::string role;
    std::string error;
    bool ok() const { return error.empty(); }
};
RoleResult getUserRole(std::int64_t userId);

// ---- Session tokens ----
// Tokens are 32 random bytes as 64 lowercase hex characters. The database keeps only a
// SHA-256 digest of each with its user and expiry, so every process behind a load
// balancer accepts them and they survive restarts; a small in-process cache saves the
// lookup on repeat requests.

// Creates and records a token for the user. Returns "" and sets token, or the error text.
std::string issueToken(std::int64_t userId, std::string& token);
// The user the request's "Authorization: Bearer <token>" was issued to, if valid.
std::optional<std::int64_t> tokenUser(const Request& r);
// True when the request's bearer token was issued to userId.
bool verifyClaim(const Request& r, std::int64_t userId);

// Wraps an administrator route: without a valid token of a user whose role is "admin"
// the reply is 403 "Forbidden" and the handler does not run.
Handler adminOnly(Handler h);

// ---- Passwords ----
// Argon2id in libsodium's self-describing string form. Hashing runs on at most as many
// threads at once as there are cores, so bursts cannot exhaust memory.
std::string hashPassword(std::string_view password, std::string& hash);  // "" or error
bool isPasswordHash(std::string_view stored);
// Verifies against a hash, or compares a stored clear-text value. needsUpgrade is set
// when the stored value is clear text that matched (the caller stores the hash).
bool verifyPassword(std::string_view password, std::string_view stored, bool& needsUpgrade);

// Configures token lifetime (seconds) at start-up.
void setTokenLifetime(long seconds);

}  // namespace pawlert
