// Notifications: the addressee's list of the newest ones, and marking one read.
#include <cmath>
#include <optional>

#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

struct MarkReadRequest {
    std::optional<double> notification_id;  // empty unless the member is a JSON number
    static constexpr std::string_view jsonName = "MarkReadRequest";
    json::Fields jsonFields() { return {{"notification_id", &notification_id}}; }
};

constexpr std::string_view kSelectNotifications =
    "SELECT notification_id, title, message, is_read, notification_type, created_at FROM notifications"
    " WHERE user_id = ? ORDER BY created_at DESC LIMIT 50";
constexpr std::string_view kMarkRead = "UPDATE notifications SET is_read = TRUE WHERE notification_id = ?";

}  // namespace

void GetUserNotifications(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string idText = r.query("user_id");
    if (idText.empty()) return writeError(w, 400, "Missing user_id");
    std::int64_t userId = 0;
    if (!parseInt(idText, userId).empty() || userId < 1 || !verifyClaim(r, userId))
        return writeError(w, 401, "Unauthorized");

    sql::Result res = DB->execute(kSelectNotifications, userId);
    if (!res) return writeError(w, 500, "Failed to get notifications: " + res.error);
    if (res.empty()) return writeJSON(w, json::null, 200, kJson);

    json::Array list;
    for (const sql::Row& row : res.rows) {
        // Reading a row stops at its first NULL: that column and the later ones stay empty.
        std::size_t n = 0;
        while (n < row.size() && !row.isNull(n)) ++n;
        list.emplace_back(json::Map{{"created_at", n > 5 ? row.time(5) : json::DateTime{}},
                                    {"is_read", n > 3 && row.boolean(3)},
                                    {"message", n > 2 ? row.str(2) : ""},
                                    {"notification_id", n > 0 ? row.i64(0) : 0},
                                    {"title", n > 1 ? row.str(1) : ""},
                                    {"type", n > 4 ? row.str(4) : ""}});
    }
    writeJSON(w, list, 200, kJson);
}

void MarkNotificationRead(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    MarkReadRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "Invalid JSON");
    if (!req.notification_id) return writeJSONFailure(w, 400, "notification_id ไม่ถูกต้อง");

    // Truncated toward zero; a number beyond the 64-bit range names no notification, nor does 0.
    double whole = std::trunc(*req.notification_id);
    std::int64_t id = std::fabs(whole) < 9.2e18 ? std::int64_t(whole) : 0;
    if (sql::Result upd = DB->execute(kMarkRead, id); !upd)
        return writeError(w, 500, "Failed to mark as read: " + upd.error);

    writeJSON(w, json::Map{{"message", "✅ อ่านแล้ว"}}, 200, kJson);
}

}  // namespace pawlert
