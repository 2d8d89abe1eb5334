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

core::Task<void> Register(Context& ctx) {
    RegisterRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");

    if (req.role.empty()) req.role = "user";
    if (req.role != "user" && req.role != "volunteer") co_return ctx.fail(400, "ประเภทบัญชีไม่ถูกต้อง");
    if (req.username.empty() || req.full_name.empty() || req.email.empty() || req.phone.empty() || req.password.empty())
        co_return ctx.fail(400, "กรุณากรอกข้อมูลให้ครบถ้วน");

    // Neither the user name nor the e-mail address may already name another account.
    store::NameCheck taken = co_await store::loginNameTaken(ctx.store(), req.username, req.email);
    if (!taken.ok()) co_return ctx.fail(500, "ตรวจสอบข้อมูลไม่สำเร็จ: " + taken.error);
    if (taken.taken) co_return ctx.fail(409, store::kLoginNameTaken);

    std::string hash;
    std::string hashed = co_await ctx.hashing([&] { return hashPassword(req.password, hash); });
    if (!hashed.empty()) co_return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + hashed);
    // Registrations of one name at once all pass the check above; one insert wins and the
    // others meet the unique keys: 409. When several wait on the same key, the server may pick
    // one as a deadlock victim instead: the statement runs again and meets the winner's row.
    sql::Result ins =
        co_await ctx.store().execute(kInsertUser, req.username, req.full_name, req.email, req.phone, hash, req.role);
    if (ins.errorCode == sql::kErrDuplicateKey) co_return ctx.fail(409, store::kLoginNameTaken);
    if (!ins) co_return ctx.fail(500, "สมัครสมาชิกไม่สำเร็จ: " + ins.error);
    if (ins.insertId == 0) co_return ctx.fail(500, "ไม่สามารถสร้าง User ID ได้");

    ctx.reply(json::Map{{"full_name", req.full_name},
                        {"message", "สมัครสมาชิกสำเร็จ!"},
                        {"role", req.role},
                        {"success", true},
                        {"user_id", ins.insertId}});
}

core::Task<void> Login(Context& ctx) {
    LoginRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");

    // The row is read twice: for the throttle's key, and as an account that can log in.
    sql::Result found =
        co_await ctx.store().execute(kFindLogin, req.username, req.username, req.username, req.username);
    store::One<store::LoginKeyRow> key = store::readOne<store::LoginKeyRow>(found);
    store::One<store::LoginAccountRow> account = store::readOne<store::LoginAccountRow>(found);
    std::optional<std::int64_t> accountId = key.row ? key.row->user_id : std::nullopt;

    // Failed logins are counted per account (per login name when no account has it) and per
    // client address; past the limits an attempt is refused before any password is verified.
    std::optional<store::LoginThrottle::Attempt> attempt;
    if (store::LoginThrottle* throttle = ctx.svc.loginThrottle) {
        std::string throttleKey =
            store::loginAccountKey(accountId, key.row ? key.row->name_key : "text:" + req.username);
        store::LoginThrottle::Outcome outcome = co_await throttle->begin(throttleKey, ctx.req.clientAddr);
        if (!outcome.error.empty()) co_return ctx.fail(500, "เข้าสู่ระบบไม่สำเร็จ: " + outcome.error);
        if (!outcome.attempt) {
            ctx.res.set("Retry-After", std::to_string(outcome.retryAfter));
            co_return ctx.fail(429, kTooManyLogins);
        }
        attempt = std::move(outcome.attempt);
    }

    if (!account.row) {
        co_await ctx.hashing([&] { rejectPassword(req.password); });  // as long as a wrong password takes
        co_return ctx.fail(401, kBadLogin);
    }
    const store::LoginAccountRow& user = *account.row;
    std::int64_t userId = user.user_id;

    bool upgrade = false;
    bool verified = co_await ctx.hashing([&] { return verifyPassword(req.password, user.password_hash, upgrade); });
    if (!verified) co_return ctx.fail(401, kBadLogin);
    if (attempt) co_await ctx.svc.loginThrottle->succeeded(*attempt);
    if (upgrade) {
        // A clear-text password from older data: replace it by its hash. A failure here
        // does not fail the login.
        std::string hash;
        std::string hashed = co_await ctx.hashing([&] { return hashPassword(req.password, hash); });
        if (hashed.empty()) {
            sql::Result upgraded = co_await ctx.store().execute(kUpgradePassword, hash, userId);
            sql::ignore(upgraded);
        }
    }

    std::string role = user.role;
    if (role.empty()) role = "user";
    std::string token;
    std::string issued = co_await ctx.identity().issueToken(userId, token);
    if (!issued.empty()) co_return ctx.fail(500, "ออกโทเคนไม่สำเร็จ: " + issued);

    ctx.reply(json::Map{{"full_name", user.full_name},
                        {"message", "เข้าสู่ระบบสำเร็จ!"},
                        {"role", role},
                        {"success", true},
                        {"token", token},
                        {"user_id", userId}});
}

}  // namespace pawlert
