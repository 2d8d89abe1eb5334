// Password reset: a six-digit code mailed to the account's address, then the code and a
// new password.
#include "handlers/accounts/password_reset.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "handlers/accounts/accounts.hpp"
#include "outbound/smtp.hpp"
#include "routes/route.hpp"
#include "store/login_throttle.hpp"
#include "store/rows_accounts.hpp"

namespace pawlert {
namespace {

struct ForgotPasswordRequest {
    std::string email;
    static constexpr std::string_view jsonName = "ForgotPasswordRequest";
    json::Fields jsonFields() { return {{"email", &email}}; }
};

struct ResetPasswordRequest {
    std::string email, otp, new_password;
    static constexpr std::string_view jsonName = "ResetPasswordRequest";
    json::Fields jsonFields() { return {{"email", &email}, {"otp", &otp}, {"new_password", &new_password}}; }
};

constexpr int kCodeLifetimeSeconds = 600;
constexpr std::size_t kMinPasswordChars = 6;

// Always one row: the address's weight (its counters' key when no account has it) and the
// account's columns, NULL when there is none.
constexpr std::string_view kFindAccount =
    "SELECT k.name_key, u.user_id, u.email"
    " FROM (SELECT HEX(WEIGHT_STRING(CONVERT(RTRIM(?) USING utf8mb4) COLLATE utf8mb4_unicode_ci)) AS name_key) AS k"
    " LEFT JOIN users AS u ON u.email = ? LIMIT 1";
static_assert(kFindAccount.find(store::kNameKeyExpr) != std::string_view::npos, "the counters' name key");
constexpr std::string_view kSupersedeCodes =
    "UPDATE password_reset_otps SET used = TRUE WHERE user_id = ? AND used = FALSE";
constexpr std::string_view kInsertCode =
    "INSERT INTO password_reset_otps (user_id, email, otp, expires_at, used)"
    " VALUES (?, ?, ?, NOW() + INTERVAL 10 MINUTE, FALSE)";
constexpr std::string_view kWithdrawCode = "UPDATE password_reset_otps SET used = TRUE WHERE user_id = ? AND otp = ?";
constexpr std::string_view kFindCode =
    "SELECT id, user_id FROM password_reset_otps"
    " WHERE email = ? AND otp = ? AND used = FALSE AND expires_at > NOW()"
    " ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kSpendCode = "UPDATE password_reset_otps SET used = TRUE WHERE id = ? AND used = FALSE";
constexpr std::string_view kSetPassword = "UPDATE users SET password_hash = ? WHERE user_id = ?";

constexpr std::string_view kNotFoundMessage = "หากอีเมลนี้มีอยู่ในระบบ จะได้รับรหัส OTP";
constexpr std::string_view kSentMessage = "ส่งรหัส OTP ไปยังอีเมลเรียบร้อยแล้ว";
constexpr std::string_view kResetMessage = "เปลี่ยนรหัสผ่านสำเร็จ กรุณาเข้าสู่ระบบใหม่";
constexpr std::string_view kBadCode = "OTP ไม่ถูกต้องหรือหมดอายุแล้ว";
constexpr std::string_view kResetFailed = "เปลี่ยนรหัสผ่านไม่สำเร็จ: ";
constexpr std::string_view kTooManyRequests = "ขอรหัส OTP บ่อยเกินไป กรุณาลองใหม่ภายหลัง";
constexpr std::string_view kTooManyGuesses = "ใส่รหัส OTP ผิดหลายครั้งเกินไป กรุณาลองใหม่ภายหลัง";
constexpr std::string_view kCountFailed = "ตรวจสอบจำนวนครั้งไม่สำเร็จ: ";

constexpr std::string_view kRequestScope = "reset-request";
constexpr std::string_view kRequestAddressScope = "reset-request-address";
constexpr std::string_view kGuessScope = "reset-guess";
constexpr std::chrono::seconds kGuessWindow{24 * 3600};

constexpr std::string_view kMailSubject = "Pawlert - รหัส OTP สำหรับรีเซ็ตรหัสผ่าน";
constexpr std::string_view kSmtpNotConfigured = "ยังไม่ได้ตั้งค่า SMTP ในไฟล์ .env";
constexpr std::string_view kSmtpBadPort = "SMTP_PORT ไม่ถูกต้อง";

// Unicode characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t countChars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The account an address names, and the key its counters go under: the account, so every
// spelling of its address shares them; else the address's weight, so an address without an
// account meets the same limits as one with.
struct ResetAccount {
    std::optional<std::int64_t> userId;
    std::string address;  // as stored
    std::string key;
};

// Looks the address up; returns "" or the database error.
core::Task<std::string> findAccount(store::Store& store, std::string_view email, ResetAccount& out) {
    store::One<store::ResetAccountRow> found =
        co_await store.selectOne<store::ResetAccountRow>(kFindAccount, email, email);
    if (!found.ok()) co_return found.error;
    if (!found.row) co_return std::string(sql::kNoRows);
    const store::ResetAccountRow& row = *found.row;
    if (!row.user_id) {
        out.key = "address:" + row.name_key;
        co_return std::string();
    }
    out.userId = row.user_id;
    out.address = row.email;
    out.key = fmt::format("account:{}", *out.userId);
    co_return std::string();
}

// Counts one attempt against the limits; answers and returns false when the attempt is
// refused (429 with Retry-After) or cannot be counted (500).
[[nodiscard]] core::Task<bool> admitted(Context& ctx, const ResetLimits& limits, std::span<const store::Limit> counted,
                                        std::string_view refusal) {
    store::Admission a = co_await limits.limiter.admit(counted);
    if (!a.ok()) {
        ctx.fail(500, std::string(kCountFailed) + a.error);
        co_return false;
    }
    if (!a.admitted) {
        ctx.res.set("Retry-After", std::to_string(a.retryAfter));
        ctx.fail(429, refusal);
        co_return false;
    }
    co_return true;
}

}  // namespace

std::string formatResetCode(std::uint32_t number) { return fmt::format("{:06d}", number % 1000000); }

std::string resetMailMessage(std::string_view from, std::string_view to, std::string_view code) {
    return fmt::format(
        "From: {}\r\nTo: {}\r\nSubject: {}\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
        "สวัสดี\n\nมีการขอรีเซ็ตรหัสผ่านสำหรับบัญชี Pawlert\n\nรหัส OTP ของคุณคือ: {}\n\n"
        "รหัสนี้ใช้ได้ภายใน 10 นาที\n\nหากคุณไม่ได้เป็นผู้ขอ กรุณาเพิกเฉยต่ออีเมลนี้",
        from, to, kMailSubject, code);
}

std::string sendResetOTPEmail(const MailSettings& mail, std::string_view to, std::string_view code,
                              outbound::CallMetrics* calls) {
    outbound::SmtpSettings smtp{
        .host = mail.host,
        .username = mail.username,
        .password = mail.password,
        .from = mail.from,
        .timeoutSeconds = mail.timeoutSeconds,
        .caFile = mail.caFile,
        .calls = calls,
    };
    const std::string& port = mail.port;
    if (smtp.host.empty() || port.empty() || smtp.username.empty() || smtp.password.empty() || smtp.from.empty())
        return std::string(kSmtpNotConfigured);
    std::int64_t number = 0;
    if (!parseInt(port, number).empty() || number < 1 || number > 65535) return std::string(kSmtpBadPort);
    smtp.port = static_cast<int>(number);
    return outbound::sendMail(smtp, to, resetMailMessage(smtp.from, to, code));
}

core::Task<void> ForgotPassword(Context& ctx) {
    ForgotPasswordRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");
    std::string_view email = trimSpace(req.email);
    if (email.empty()) co_return ctx.fail(400, "กรุณากรอกอีเมล");
    // The codes' table is made at start-up; where that failed, it is tried again here, and a
    // table that cannot be made is this route's own answer.
    if (std::string err = co_await ctx.store().ensure(store::table::kPasswordResetOtps); !err.empty())
        co_return ctx.fail(500, "สร้างระบบ OTP ไม่สำเร็จ: " + err);

    // No account is an ordinary answer; a failing database is not.
    ResetAccount account;
    std::string lookup = co_await findAccount(ctx.store(), email, account);
    if (!lookup.empty()) co_return ctx.fail(500, "ค้นหาบัญชีไม่สำเร็จ: " + lookup);
    // Requests are limited before anything is sent, for addresses with and without an account alike.
    if (const ResetLimits* limits = ctx.svc.resetLimits) {
        const std::array counted = {
            store::Limit{kRequestScope, account.key, limits->requestsPerAccount, limits->requestWindow},
            store::Limit{kRequestAddressScope, std::string(ctx.req.clientAddr), limits->requestsPerAddress,
                         limits->requestWindow},
        };
        if (const bool holds = !co_await admitted(ctx, *limits, counted, kTooManyRequests); holds) co_return;
    }
    if (!account.userId) co_return ctx.reply(json::Map{{"message", kNotFoundMessage}, {"success", true}});
    std::int64_t userId = *account.userId;
    const std::string& address = account.address;  // as stored, not as typed

    std::string code = formatResetCode(randombytes_uniform(1000000));
    sql::Result superseded = co_await ctx.store().execute(kSupersedeCodes, userId);
    sql::ignore(superseded);
    sql::Result ins = co_await ctx.store().execute(kInsertCode, userId, address, code);
    if (!ins) co_return ctx.fail(500, "บันทึก OTP ไม่สำเร็จ: " + ins.error);

    std::string sent = co_await ctx.outside(
        [&] { return sendResetOTPEmail(ctx.svc.settings.mail(), address, code, ctx.svc.outboundCalls); });
    if (!sent.empty()) {
        sql::Result withdrawn = co_await ctx.store().execute(kWithdrawCode, userId, code);
        sql::ignore(withdrawn);
        co_return ctx.fail(500, "ไม่สามารถส่ง OTP ไปยังอีเมลได้: " + sent);
    }
    ctx.reply(json::Map{{"expires_in", kCodeLifetimeSeconds}, {"message", kSentMessage}, {"success", true}});
}

core::Task<void> ResetPassword(Context& ctx) {
    ResetPasswordRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");
    std::string_view email = trimSpace(req.email);
    std::string_view otp = trimSpace(req.otp);
    std::string_view newPassword = trimSpace(req.new_password);
    if (email.empty() || otp.empty() || newPassword.empty()) co_return ctx.fail(400, "กรุณากรอกข้อมูลให้ครบถ้วน");
    if (countChars(newPassword) < kMinPasswordChars) co_return ctx.fail(400, "รหัสผ่านใหม่ต้องมีอย่างน้อย 6 ตัวอักษร");

    // Every guess counts against the account's daily budget before any code is compared,
    // so guesses that arrive together cannot pass it; a new code does not start it again.
    ResetAccount account;
    std::string lookup = co_await findAccount(ctx.store(), email, account);
    if (!lookup.empty()) co_return ctx.fail(401, kBadCode);
    const ResetLimits* limits = ctx.svc.resetLimits;
    if (limits) {
        const std::array counted = {store::Limit{kGuessScope, account.key, limits->guessesPerDay, kGuessWindow}};
        if (const bool holds = !co_await admitted(ctx, *limits, counted, kTooManyGuesses); holds) co_return;
    }

    store::One<store::ResetCodeRow> code = co_await ctx.store().selectOne<store::ResetCodeRow>(kFindCode, email, otp);
    if (!code.row) co_return ctx.fail(401, kBadCode);
    std::int64_t codeId = code.row->id;
    std::int64_t userId = code.row->user_id;

    std::string hash;
    std::string hashed = co_await ctx.hashing([&] { return hashPassword(newPassword, hash); });
    if (!hashed.empty()) co_return ctx.fail(500, std::string(kResetFailed) + hashed);

    // The code is spent, the password set and the account's session tokens revoked
    // together. Of two resets with one code, the guarded UPDATE lets exactly one through.
    struct Outcome {
        int status = 200;
        std::string error;
    };
    Outcome done = co_await ctx.store().transact([&](sql::Tx& tx) -> core::Task<Outcome> {
        sql::Result spent = co_await tx.execute(kSpendCode, codeId);
        if (!spent) co_return Outcome{500, spent.error};
        if (spent.affected == 0) co_return Outcome{401, {}};
        sql::Result set = co_await tx.execute(kSetPassword, hash, userId);
        if (!set) co_return Outcome{500, set.error};
        std::string revoked = co_await ctx.identity().revokeTokens(tx, userId);
        if (!revoked.empty()) co_return Outcome{500, revoked};
        std::string committed = co_await tx.commit();
        if (!committed.empty()) co_return Outcome{500, committed};
        co_return Outcome{};
    });
    if (done.status == 401) co_return ctx.fail(401, kBadCode);
    if (done.status != 200) co_return ctx.fail(500, std::string(kResetFailed) + done.error);
    ctx.identity().forgetTokens(userId);
    if (limits) co_await limits->limiter.forget(kGuessScope, account.key);  // the guesses were the owner's

    ctx.reply(json::Map{{"message", kResetMessage}, {"success", true}});
}

}  // namespace pawlert
