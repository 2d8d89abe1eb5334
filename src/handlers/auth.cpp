// Registration and login.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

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

constexpr std::string_view kCountTaken = "SELECT COUNT(*) FROM users WHERE username = ? OR email = ?";
constexpr std::string_view kInsertUser =
    "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kFindLogin =
    "SELECT user_id, full_name, password_hash, role FROM users WHERE username = ? OR email = ?";
constexpr std::string_view kUpgradePassword = "UPDATE users SET password_hash = ? WHERE user_id = ?";

constexpr std::string_view kBadLogin = "❌ ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง";

}  // namespace

void Register(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    RegisterRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "Invalid request body");

    if (req.role.empty()) req.role = "user";
    if (req.role != "user" && req.role != "volunteer") return writeError(w, 400, "ประเภทบัญชีไม่ถูกต้อง");
    if (req.username.empty() || req.full_name.empty() || req.email.empty() || req.phone.empty() || req.password.empty())
        return writeError(w, 400, "กรุณากรอกข้อมูลให้ครบถ้วน");

    sql::Result taken = DB->execute(kCountTaken, req.username, req.email);
    if (!taken) return writeError(w, 500, "ตรวจสอบข้อมูลไม่สำเร็จ: " + taken.error);
    if (!taken.empty() && taken.rows[0].i64(0) > 0) return writeError(w, 409, "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");

    std::string hash;
    if (std::string err = hashPassword(req.password, hash); !err.empty())
        return writeError(w, 500, "สมัครสมาชิกไม่สำเร็จ: " + err);
    sql::Result ins = DB->execute(kInsertUser, req.username, req.full_name, req.email, req.phone, hash, req.role);
    if (!ins) return writeError(w, 500, "สมัครสมาชิกไม่สำเร็จ: " + ins.error);
    if (ins.insertId == 0) return writeError(w, 500, "ไม่สามารถสร้าง User ID ได้");

    writeJSON(w, json::Map{{"full_name", req.full_name},
                           {"message", "สมัครสมาชิกสำเร็จ!"},
                           {"role", req.role},
                           {"success", true},
                           {"user_id", ins.insertId}});
}

void Login(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    LoginRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "Invalid request body");

    sql::Result found = DB->execute(kFindLogin, req.username, req.username);
    if (!found || found.empty()) return writeError(w, 401, kBadLogin);
    const sql::Row& row = found.rows[0];
    if (row.isNull(1) || row.isNull(2) || row.isNull(3)) return writeError(w, 401, kBadLogin);
    std::int64_t userId = row.i64(0);
    std::string stored = row.str(2);

    bool upgrade = false;
    if (!verifyPassword(req.password, stored, upgrade)) return writeError(w, 401, kBadLogin);
    if (upgrade) {
        // A clear-text password from older data: replace it by its hash. A failure here
        // does not fail the login.
        std::string hash;
        if (hashPassword(req.password, hash).empty()) sql::ignore(DB->execute(kUpgradePassword, hash, userId));
    }

    std::string role = row.str(3);
    if (role.empty()) role = "user";
    std::string token;
    if (std::string err = issueToken(userId, token); !err.empty()) return writeError(w, 500, "ออกโทเคนไม่สำเร็จ: " + err);

    writeJSON(w, json::Map{{"full_name", row.str(1)},
                           {"message", "เข้าสู่ระบบสำเร็จ!"},
                           {"role", role},
                           {"success", true},
                           {"token", token},
                           {"user_id", userId}});
}

}  // namespace pawlert
