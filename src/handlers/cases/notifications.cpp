// Notifications: the addressee's list of the newest ones, and marking one read.
#include <cmath>
#include <optional>

#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/rows_cases.hpp"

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

core::Task<void> GetUserNotifications(Context& ctx) {
    store::Rows<store::NotificationRow> rows =
        co_await ctx.store().select<store::NotificationRow>(kSelectNotifications, ctx.userId);
    if (!rows.ok()) co_return ctx.fail(500, "Failed to get notifications: " + rows.error);
    if (rows.empty()) co_return ctx.reply(json::null);

    json::Array list;
    for (const store::NotificationRow& n : rows) {
        // Reading a row stops at its first NULL in select-list order: that column and the
        // later ones stay empty.
        bool reading = true;
        auto read = [&reading](const auto& value, auto empty) -> decltype(empty) {
            reading = reading && value.has_value();
            return reading ? *value : empty;
        };
        std::int64_t id = read(n.notification_id, std::int64_t{0});
        std::string title = read(n.title, std::string());
        std::string message = read(n.message, std::string());
        bool isRead = read(n.is_read, false);
        std::string type = read(n.notification_type, std::string());
        json::DateTime createdAt = read(n.created_at, json::DateTime{});
        list.emplace_back(json::Map{{"created_at", createdAt},
                                    {"is_read", isRead},
                                    {"message", message},
                                    {"notification_id", id},
                                    {"title", title},
                                    {"type", type}});
    }
    ctx.reply(list);
}

core::Task<void> MarkNotificationRead(Context& ctx) {
    MarkReadRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req, json::Names::Exact).empty())
        co_return ctx.fail(400, "Invalid JSON");
    if (!req.notification_id) co_return ctx.failJson(400, "notification_id ไม่ถูกต้อง");

    // Truncated toward zero; a number beyond the 64-bit range names no notification, nor does 0.
    double whole = std::trunc(*req.notification_id);
    std::int64_t id = std::fabs(whole) < 9.2e18 ? std::int64_t(whole) : 0;
    sql::Result upd = co_await ctx.store().execute(kMarkRead, id, ctx.userId);
    if (!upd) co_return ctx.fail(500, "Failed to mark as read: " + upd.error);

    ctx.reply(json::Map{{"message", "✅ อ่านแล้ว"}});
}

}  // namespace pawlert
