// Password reset: a six-digit code mailed to the account's address, then the code and a
// new password.
#include "handlers/password_reset.hpp"

#include <sodium.h>

#include <optional>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "handlers/handlers.hpp"
#include "handlers/route.hpp"
#include "outbound/smtp.hpp"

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
// Attempts at the open codes of one address before they are withdrawn.
constexpr std::int64_t kMaxAttempts = 5;
constexpr std::size_t kMinPasswordChars = 6;

constexpr std::string_view kFindAccount = "SELECT user_id, email FROM users WHERE email = ? LIMIT 1";
constexpr std::string_view kSupersedeCodes =
    "UPDATE password_reset_otps SET used = TRUE WHERE user_id = ? AND used = FALSE";
constexpr std::string_view kInsertCode =
    "INSERT INTO password_reset_otps (user_id, email, otp, expires_at, used)"
    " VALUES (?, ?, ?, NOW() + INTERVAL 10 MINUTE, FALSE)";
constexpr std::string_view kWithdrawCode = "UPDATE password_reset_otps SET used = TRUE WHERE user_id = ? AND otp = ?";

// An attempt is recorded only while the address has an open code, so addresses without
// one leave no rows behind.
constexpr std::string_view kRecordAttempt =
    "INSERT INTO password_reset_attempts (email) SELECT ? FROM DUAL WHERE EXISTS"
    " (SELECT 1 FROM password_reset_otps WHERE email = ? AND used = FALSE AND expires_at > NOW())";
constexpr std::string_view kCountAttempts = "SELECT COUNT(*) AS attempts FROM password_reset_attempts WHERE email = ?";
constexpr std::string_view kClearAttempts = "DELETE FROM password_reset_attempts WHERE email = ?";
constexpr std::string_view kFindCode =
    "SELECT id, user_id FROM password_reset_otps"
    " WHERE email = ? AND otp = ? AND used = FALSE AND expires_at > NOW()"
    " ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kWithdrawOpenCodes =
    "UPDATE password_reset_otps SET used = TRUE WHERE email = ? AND used = FALSE";
constexpr std::string_view kSpendCode = "UPDATE password_reset_otps SET used = TRUE WHERE id = ? AND used = FALSE";
constexpr std::string_view kSetPassword = "UPDATE users SET password_hash = ? WHERE user_id = ?";

constexpr std::string_view kNotFoundMessage = "หากอีเมลนี้มีอยู่ในระบบ จะได้รับรหัส OTP";
constexpr std::string_view kSentMessage = "ส่งรหัส OTP ไปยังอีเมลเรียบร้อยแล้ว";
constexpr std::string_view kResetMessage = "เปลี่ยนรหัสผ่านสำเร็จ กรุณาเข้าสู่ระบบใหม่";
constexpr std::string_view kBadCode = "OTP ไม่ถูกต้องหรือหมดอายุแล้ว";
constexpr std::string_view kResetFailed = "เปลี่ยนรหัสผ่านไม่สำเร็จ: ";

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

struct OpenCode {
    std::int64_t id = 0;
    std::int64_t userId = 0;
};

void withdrawOpenCodes(store::Store& store, std::string_view email) {
    sql::ignore(store.execute(kWithdrawOpenCodes, email));
    sql::ignore(store.execute(kClearAttempts, email));
}

// The newest open, unexpired code of the address equal to otp. Every attempt is counted
// before the comparison, so at most kMaxAttempts comparisons reach one address's open
// codes, even when attempts arrive together; after that many wrong ones the codes are
// withdrawn. The address compares by the table's collation, so a change of letter case
// counts as the same address. A database failure finds nothing.
std::optional<OpenCode> findOpenCode(store::Store& store, std::string_view email, std::string_view otp) {
    sql::Result recorded = store.execute(kRecordAttempt, email, email);
    if (!recorded || recorded.affected == 0) return std::nullopt;  // no open code, or no database

    sql::Result counted = store.execute(kCountAttempts, email);
    std::int64_t attempts = counted && counted.first() ? counted.first()->i64("attempts") : kMaxAttempts + 1;
    if (attempts > kMaxAttempts) {
        withdrawOpenCodes(store, email);
        return std::nullopt;
    }
    sql::Result found = store.execute(kFindCode, email, otp);
    if (found && found.first()) return OpenCode{found.first()->i64("id"), found.first()->i64("user_id")};
    if (attempts >= kMaxAttempts) withdrawOpenCodes(store, email);
    return std::nullopt;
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

std::string sendResetOTPEmail(std::string_view to, std::string_view code) {
    outbound::SmtpSettings smtp{
        .host = settings::get("SMTP_HOST"),
        .username = settings::get("SMTP_USERNAME"),
        .password = settings::get("SMTP_PASSWORD"),
        .from = settings::get("SMTP_FROM"),
        .timeoutSeconds = settings::getPositive("SMTP_TIMEOUT_SECONDS", 30),
        .caFile = settings::get("TLS_CA_FILE"),
    };
    std::string port = settings::get("SMTP_PORT");
    if (smtp.host.empty() || port.empty() || smtp.username.empty() || smtp.password.empty() || smtp.from.empty())
        return std::string(kSmtpNotConfigured);
    std::int64_t number = 0;
    if (!parseInt(port, number).empty() || number < 1 || number > 65535) return std::string(kSmtpBadPort);
    smtp.port = static_cast<int>(number);
    return outbound::sendMail(smtp, to, resetMailMessage(smtp.from, to, code));
}

void ForgotPassword(Context& ctx) {
    ForgotPasswordRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");
    std::string_view email = trimSpace(req.email);
    if (email.empty()) return ctx.fail(400, "กรุณากรอกอีเมล");

    if (std::string err = ctx.store().ensure(store::table::kPasswordResetOtps); !err.empty())
        return ctx.fail(500, "สร้างระบบ OTP ไม่สำเร็จ: " + err);

    // No account is an ordinary answer; a failing database is not.
    sql::Result found = ctx.store().execute(kFindAccount, email);
    if (!found) return ctx.fail(500, "ค้นหาบัญชีไม่สำเร็จ: " + found.error);
    const sql::Row* account = found.first();
    if (!account) return ctx.reply(json::Map{{"message", kNotFoundMessage}, {"success", true}});
    std::int64_t userId = account->i64("user_id");
    std::string address = account->str("email");  // as stored, not as typed

    std::string code = formatResetCode(randombytes_uniform(1000000));
    sql::ignore(ctx.store().execute(kSupersedeCodes, userId));
    sql::ignore(ctx.store().execute(kClearAttempts, address));  // the new code gets its own attempts
    if (sql::Result ins = ctx.store().execute(kInsertCode, userId, address, code); !ins)
        return ctx.fail(500, "บันทึก OTP ไม่สำเร็จ: " + ins.error);

    if (std::string err = sendResetOTPEmail(address, code); !err.empty()) {
        sql::ignore(ctx.store().execute(kWithdrawCode, userId, code));
        return ctx.fail(500, "ไม่สามารถส่ง OTP ไปยังอีเมลได้: " + err);
    }
    ctx.reply(json::Map{{"expires_in", kCodeLifetimeSeconds}, {"message", kSentMessage}, {"success", true}});
}

void ResetPassword(Context& ctx) {
    ResetPasswordRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "Invalid request body");
    std::string_view email = trimSpace(req.email);
    std::string_view otp = trimSpace(req.otp);
    std::string_view newPassword = trimSpace(req.new_password);
    if (email.empty() || otp.empty() || newPassword.empty()) return ctx.fail(400, "กรุณากรอกข้อมูลให้ครบถ้วน");
    if (countChars(newPassword) < kMinPasswordChars) return ctx.fail(400, "รหัสผ่านใหม่ต้องมีอย่างน้อย 6 ตัวอักษร");

    std::optional<OpenCode> code = findOpenCode(ctx.store(), email, otp);
    if (!code) return ctx.fail(401, kBadCode);

    std::string hash;
    if (std::string err = hashPassword(newPassword, hash); !err.empty())
        return ctx.fail(500, std::string(kResetFailed) + err);

    // The code is spent, the password set and the account's session tokens revoked
    // together. Of two resets with one code, the guarded UPDATE lets exactly one through.
    sql::Tx tx = ctx.store().begin();
    if (!tx.ok()) return ctx.fail(500, std::string(kResetFailed) + tx.error());
    sql::Result spent = tx.execute(kSpendCode, code->id);
    if (!spent) return ctx.fail(500, std::string(kResetFailed) + spent.error);
    if (spent.affected == 0) return ctx.fail(401, kBadCode);
    if (sql::Result set = tx.execute(kSetPassword, hash, code->userId); !set)
        return ctx.fail(500, std::string(kResetFailed) + set.error);
    if (std::string err = ctx.identity().revokeTokens(tx, code->userId); !err.empty())
        return ctx.fail(500, std::string(kResetFailed) + err);
    if (std::string err = tx.commit(); !err.empty()) return ctx.fail(500, std::string(kResetFailed) + err);
    ctx.identity().forgetTokens(code->userId);
    sql::ignore(ctx.store().execute(kClearAttempts, email));

    ctx.reply(json::Map{{"message", kResetMessage}, {"success", true}});
}

}  // namespace pawlert
