// Registration and login.
#include "handlers/accounts/accounts.hpp"
#include "routes/route.hpp"
#include "store/accounts.hpp"
#include "store/identity.hpp"
#include "store/login_throttle.hpp"
#include "store/rows_accounts.hpp"

namespace pawlert {
namespace {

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

constexpr std::string_view kInsertUser =
    "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, ?)";
// One input is tried as user name and as e-mail address; a user name match wins. Always one
// row: the name's weight (the throttle's key when no account has the name) and the account's
// columns, NULL when there is none, so a login costs the same statements either way.
constexpr std::string_view kFindLogin =
    "SELECT k.name_key, u.user_id, u.full_name, u.password_hash, u.role"
    " FROM (SELECT HEX(WEIGHT_STRING(CONVERT(RTRIM(?) USING utf8mb4) COLLATE utf8mb4_unicode_ci)) AS name_key) AS k"
    " LEFT JOIN users AS u ON u.username = ? OR u.email_key = ?"
    " ORDER BY u.username = ? DESC LIMIT 1";
static_assert(kFindLogin.find(store::kNameKeyExpr) != std::string_view::npos, "the throttle's name key");
constexpr std::string_view kUpgradePassword = "UPDATE users SET password_hash = ? WHERE user_id = ?";

constexpr std::string_view kBadLogin = "❌ ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง";
constexpr std::string_view kTooManyLogins = "❌ เข้าสู่ระบบผิดพลาดหลายครั้งเกินไป กรุณาลองใหม่ภายหลัง";

}  // namespace

void Register(Context& ctx) {
    RegisterRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");

    if (req.role.empty()) req.role = "user";
    if (req.role != "user" && req.role != "volunteer") return ctx.fail(400, "ประเภทบัญชีไม่ถูกต้อง");
    if (req.username.empty() || req.full_name.empty() || req.email.empty() || req.phone.empty() || req.password.empty())
        return ctx.fail(400, "กรุณากรอกข้อมูลให้ครบถ้วน");

    // Neither the user name nor the e-mail address may already name another account.
    store::NameCheck taken = store::loginNameTaken(ctx.store(), req.username, req.email);
    if (!taken.ok()) return ctx.fail(500, "ตรวจสอบข้อมูลไม่สำเร็จ: " + taken.error);
    if (taken.taken) return ctx.fail(409, store::kLoginNameTaken);

    std::string hash;
    if (std::string err = hashPassword(req.password, hash); !err.empty())
        return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + err);
    // Registrations of one name at once all pass the check above; one insert wins and the
    // others meet the unique keys: 409. When several wait on the same key, the server may pick
    // one as a deadlock victim instead: the statement runs again and meets the winner's row.
    sql::Result ins =
        ctx.store().execute(kInsertUser, req.username, req.full_name, req.email, req.phone, hash, req.role);
    if (ins.errorCode == sql::kErrDuplicateKey) return ctx.fail(409, store::kLoginNameTaken);
    if (!ins) return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + ins.error);
    if (ins.insertId == 0) return ctx.fail(500, "ไม่สามารถสร้าง User ID ได้");

    ctx.reply(json::Map{{"full_name", req.full_name},
                        {"message", "สมัครสมาชิกสำเร็จ!"},
                        {"role", req.role},
                        {"success", true},
                        {"user_id", ins.insertId}});
}

void Login(Context& ctx) {
    LoginRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");

    // The row is read twice: for the throttle's key, and as an account that can log in.
    sql::Result found = ctx.store().execute(kFindLogin, req.username, req.username, req.username, req.username);
    store::One<store::LoginKeyRow> key = store::readOne<store::LoginKeyRow>(found);
    store::One<store::LoginAccountRow> account = store::readOne<store::LoginAccountRow>(found);
    std::optional<std::int64_t> accountId = key.row ? key.row->user_id : std::nullopt;

    // Failed logins are counted per account (per login name when no account has it) and per
    // client address; past the limits an attempt is refused before any password is verified.
    std::optional<store::LoginThrottle::Attempt> attempt;
    if (store::LoginThrottle* throttle = ctx.svc.loginThrottle) {
        std::string throttleKey =
            store::loginAccountKey(accountId, key.row ? key.row->name_key : "text:" + req.username);
        store::LoginThrottle::Outcome outcome = throttle->begin(throttleKey, ctx.req.clientAddr);
        if (!outcome.error.empty()) return ctx.fail(500, "เข้าสู่ระบบไม่สำเร็จ: " + outcome.error);
        if (!outcome.attempt) {
            ctx.res.set("Retry-After", std::to_string(outcome.retryAfter));
            return ctx.fail(429, kTooManyLogins);
        }
        attempt = std::move(outcome.attempt);
    }

    if (!account.row) {
        rejectPassword(req.password);  // as long as a wrong password takes
        return ctx.fail(401, kBadLogin);
    }
    const store::LoginAccountRow& user = *account.row;
    std::int64_t userId = user.user_id;

    bool upgrade = false;
    if (!verifyPassword(req.password, user.password_hash, upgrade)) return ctx.fail(401, kBadLogin);
    if (attempt) ctx.svc.loginThrottle->succeeded(*attempt);
    if (upgrade) {
        // A clear-text password from older data: replace it by its hash. A failure here
        // does not fail the login.
        std::string hash;
        if (hashPassword(req.password, hash).empty()) sql::ignore(ctx.store().execute(kUpgradePassword, hash, userId));
    }

    std::string role = user.role;
    if (role.empty()) role = "user";
    std::string token;
    if (std::string err = ctx.identity().issueToken(userId, token); !err.empty())
        return ctx.fail(500, "ออกโทเคนไม่สำเร็จ: " + err);

    ctx.reply(json::Map{{"full_name", user.full_name},
                        {"message", "เข้าสู่ระบบสำเร็จ!"},
                        {"role", role},
                        {"success", true},
                        {"token", token},
                        {"user_id", userId}});
}

}  // namespace pawlert
