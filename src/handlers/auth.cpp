// Registration and login.
#include "handlers/handlers.hpp"
#include "handlers/route.hpp"
#include "store/accounts.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Each field is filled from the JSON key of the same name; Register treats an empty role as
// "user".
struct RegisterRequest {
    std::string username, full_name, email, phone, password, role;
    static constexpr std::string_view jsonName = "RegisterRequest";
    json::Fields jsonFields() {
        return {{"username", &username}, {"full_name", &full_name}, {"email", &email},
                {"phone", &phone},       {"password", &password},   {"role", &role}};
    }
};

struct LoginRequest {
    std::string username, password;
    static constexpr std::string_view jsonName = "LoginRequest";
    json::Fields jsonFields() { return {{"username", &username}, {"password", &password}}; }
};

// The placeholder order must match the argument order in Register, and password_hash gets the hash
// from hashPassword, not the password sent.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, ?)";
// One input is tried as user name and as e-mail address; a user name match wins.
constexpr std::string_view kFindLogin =
    "SELECT user_id, full_name, password_hash, role FROM users WHERE username = ? OR email_key = ?"
    " ORDER BY username = ? DESC LIMIT 1";
// Runs only when verifyPassword sets its upgrade flag, and it keys on the user_id read by
// kFindLogin.
constexpr std::string_view kUpgradePassword = "UPDATE users SET password_hash = ? WHERE user_id = ?";

// The same text answers an unknown name, a row with NULL fields and a wrong password, so a reply
// never tells which one failed.
constexpr std::string_view kBadLogin = "❌ ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง";
// Sent with status 429 together with a Retry-After header filled by the throttle.
constexpr std::string_view kTooManyLogins = "❌ เข้าสู่ระบบผิดพลาดหลายครั้งเกินไป กรุณาลองใหม่ภายหลัง";

}  // namespace

// The checks go from cheap to costly: body shape, role, required fields, the database name check,
// hashing, then the insert. A malformed request therefore never reaches the store or the hasher.
void Register(Context& ctx) {
    RegisterRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");

    // Any role other than "user" or "volunteer", "admin" included, is refused before the store is
    // touched.
    if (req.role.empty()) req.role = "user";
    if (req.role != "user" && req.role != "volunteer") return ctx.fail(400, "ประเภทบัญชีไม่ถูกต้อง");
    // Only emptiness is checked, so a value made only of spaces passes.
    if (req.username.empty() || req.full_name.empty() || req.email.empty() || req.phone.empty() || req.password.empty())
        return ctx.fail(400, "กรุณากรอกข้อมูลให้ครบถ้วน");

    // Neither the user name nor the e-mail address may already name another account.
    store::NameCheck taken = store::loginNameTaken(ctx.store(), req.username, req.email);
    // A name check that could not run is a 500, while a real clash is a 409.
    if (!taken.ok()) return ctx.fail(500, "ตรวจสอบข้อมูลไม่สำเร็จ: " + taken.error);
    if (taken.taken) return ctx.fail(409, store::kLoginNameTaken);

    std::string hash;
    if (std::string err = hashPassword(req.password, hash); !err.empty())
        return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + err);
    sql::Result ins =
        ctx.store().execute(kInsertUser, req.username, req.full_name, req.email, req.phone, hash, req.role);
    if (!ins) return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + ins.error);
    // A successful insert that reports no new id is still answered as a failure, because the reply
    // needs user_id.
    if (ins.insertId == 0) return ctx.fail(500, "ไม่สามารถสร้าง User ID ได้");

    ctx.reply(json::Map{{"full_name", req.full_name},
                        {"message", "สมัครสมาชิกสำเร็จ!"},
                        {"role", req.role},
                        {"success", true},
                        {"user_id", ins.insertId}});
}

// Login runs in this order: throttle gate, account lookup, password check, success report,
// optional hash upgrade, token. A token failure comes after a verified password and gives a 500.
void Login(Context& ctx) {
    LoginRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");

    // Failed logins are counted per login name (whether or not an account has it) and per
    // client address; past the limits an attempt is refused before any password is verified.
    std::optional<store::LoginThrottle::Attempt> attempt;
    // With no throttle configured, attempt stays empty and nothing is counted or refused.
    if (store::LoginThrottle* throttle = ctx.svc.loginThrottle) {
        long retryAfter = 0;
        // begin sets retryAfter only for the refusal case, and this code sends it back as the
        // Retry-After value.
        attempt = throttle->begin(store::loginAccountKey(ctx.store(), req.username),
                                  store::clientAddress(ctx.req.remoteAddr), retryAfter);
        if (!attempt) {
            ctx.res.set("Retry-After", std::to_string(retryAfter));
            return ctx.fail(429, kTooManyLogins);
        }
    }

    sql::Result found = ctx.store().execute(kFindLogin, req.username, req.username, req.username);
    const sql::Row* row = found.first();
    // rejectPassword spends about the time a real verification would, so a missing account answers
    // no faster than a wrong password.
    if (!row || !row->nullError({"full_name", "password_hash", "role"}).empty()) {
        rejectPassword(req.password);  // as long as a wrong password takes
        return ctx.fail(401, kBadLogin);
    }
    std::int64_t userId = row->i64("user_id");

    bool upgrade = false;
    // Only a verified password reaches succeeded() below; a wrong one returns here without it.
    if (!verifyPassword(req.password, row->str("password_hash"), upgrade)) return ctx.fail(401, kBadLogin);
    if (attempt) ctx.svc.loginThrottle->succeeded(*attempt);
    if (upgrade) {
        // A clear-text password from older data: replace it by its hash. A failure here
        // does not fail the login.
        std::string hash;
        if (hashPassword(req.password, hash).empty()) sql::ignore(ctx.store().execute(kUpgradePassword, hash, userId));
    }

    std::string role = row->str("role");
    if (role.empty()) role = "user";
    std::string token;
    // The token is issued for the user_id of the matched row, not for the name that was sent.
    if (std::string err = ctx.identity().issueToken(userId, token); !err.empty())
        return ctx.fail(500, "ออกโทเคนไม่สำเร็จ: " + err);

    ctx.reply(json::Map{{"full_name", row->str("full_name")},
                        {"message", "เข้าสู่ระบบสำเร็จ!"},
                        {"role", role},
                        {"success", true},
                        {"token", token},
                        {"user_id", userId}});
}

}  // namespace pawlert
