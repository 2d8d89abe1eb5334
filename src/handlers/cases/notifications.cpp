// Notifications: the addressee's list of the newest ones, and marking one read.
#include <cmath>
#include <optional>

#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"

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
// Only the acting user's own notification: another user's id changes nothing and is answered
// as one that names no notification, so ids cannot be probed.
constexpr std::string_view kMarkRead =
    "UPDATE notifications SET is_read = TRUE WHERE notification_id = ? AND user_id = ?";

}  // namespace

void GetUserNotifications(Context& ctx) {
    sql::Result res = ctx.store().execute(kSelectNotifications, ctx.userId);
    if (!res) return ctx.fail(500, "Failed to get notifications: " + res.error);
    if (res.empty()) return ctx.reply(json::null);

    json::Array list;
    for (const sql::Row& row : res.rows) {
        // Reading a row stops at its first NULL: that column and the later ones stay empty.
        std::size_t firstNull = 0;
        while (firstNull < row.size() && !row.isNull(firstNull)) ++firstNull;
        auto read = [&](std::string_view column) { return row.index(column) < firstNull; };
        list.emplace_back(json::Map{{"created_at", read("created_at") ? row.time("created_at") : json::DateTime{}},
                                    {"is_read", read("is_read") && row.boolean("is_read")},
                                    {"message", read("message") ? row.str("message") : ""},
                                    {"notification_id", read("notification_id") ? row.i64("notification_id") : 0},
                                    {"title", read("title") ? row.str("title") : ""},
                                    {"type", read("notification_type") ? row.str("notification_type") : ""}});
    }
    ctx.reply(list);
}

void MarkNotificationRead(Context& ctx) {
    MarkReadRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req, json::Names::Exact).empty()) return ctx.fail(400, "Invalid JSON");
    if (!req.notification_id) return ctx.failJson(400, "notification_id ไม่ถูกต้อง");

    // Truncated toward zero; a number beyond the 64-bit range names no notification, nor does 0.
    double whole = std::trunc(*req.notification_id);
    std::int64_t id = std::fabs(whole) < 9.2e18 ? std::int64_t(whole) : 0;
    if (sql::Result upd = ctx.store().execute(kMarkRead, id, ctx.userId); !upd)
        return ctx.fail(500, "Failed to mark as read: " + upd.error);

    ctx.reply(json::Map{{"message", "✅ อ่านแล้ว"}});
}

}  // namespace pawlert
