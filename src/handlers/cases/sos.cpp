// The SOS button: records the caller's position and hands back volunteers to phone.
#include <optional>

#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/rows_cases.hpp"

namespace pawlert {
namespace {

struct SOSRequest {
    std::int64_t UserID = 0;
    double Latitude = 0;
    double Longitude = 0;
    static constexpr std::string_view jsonName = "SOSRequest";
    json::Fields jsonFields() { return {{"user_id", &UserID}, {"latitude", &Latitude}, {"longitude", &Longitude}}; }
};

constexpr std::string_view kInsertSosCall = "INSERT INTO sos_calls (user_id, gps_lat, gps_lng) VALUES (?, ?, ?)";
// No ordering: when more than five qualify, the database picks which.
constexpr std::string_view kSelectOnlineVolunteers =
    "SELECT v.volunteer_id, u.full_name, u.phone FROM volunteers v JOIN users u ON u.user_id = v.user_id"
    " WHERE v.is_approved = TRUE AND v.is_online = TRUE LIMIT 5";

// Up to five approved, online volunteers with a name and a phone number (the position is
// not used). Absent when none qualifies or the lookup fails: the caller shows null either way.
core::Task<std::optional<json::Array>> findNearbyVolunteers(store::Store& store) {
    store::Rows<store::OnlineVolunteerRow> rows =
        co_await store.select<store::OnlineVolunteerRow>(kSelectOnlineVolunteers);
    if (!rows.ok()) co_return std::nullopt;
    json::Array list;
    for (const store::OnlineVolunteerRow& v : rows)
        list.push_back(json::Map{{"full_name", v.full_name}, {"phone", v.phone}, {"volunteer_id", v.volunteer_id}});
    if (list.empty()) co_return std::nullopt;
    co_return list;
}

}  // namespace

core::Task<void> SOSHandler(Context& ctx) {
    SOSRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");
    if (const bool holds = !co_await ctx.identifyId(req.UserID); holds) co_return;

    sql::Result ins = co_await ctx.store().execute(kInsertSosCall, ctx.userId, req.Latitude, req.Longitude);
    if (!ins) co_return ctx.fail(500, "ส่ง SOS ไม่สำเร็จ: " + ins.error);

    std::optional<json::Array> volunteers = co_await findNearbyVolunteers(ctx.store());
    ctx.reply(
        json::Map{{"message", "🚨 ส่ง SOS สำเร็จ!"}, {"sos_id", ins.insertId}, {"volunteers", std::move(volunteers)}});
}

}  // namespace pawlert
