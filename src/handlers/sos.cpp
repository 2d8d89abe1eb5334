// The SOS button: records the caller's position and hands back volunteers to phone.
#include <optional>

#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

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
std::optional<json::Array> findNearbyVolunteers() {
    sql::Result res = DB->execute(kSelectOnlineVolunteers);
    if (!res) return std::nullopt;
    json::Array list;
    for (const sql::Row& row : res.rows) {
        if (row.isNull(1) || row.isNull(2)) continue;
        list.push_back(json::Map{{"full_name", row.str(1)}, {"phone", row.str(2)}, {"volunteer_id", row.i64(0)}});
    }
    if (list.empty()) return std::nullopt;
    return list;
}

}  // namespace

void SOSHandler(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    SOSRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "Invalid request body");
    if (req.UserID < 1 || !verifyClaim(r, req.UserID)) return writeError(w, 401, "Unauthorized");

    DB->ensure(store::table::kSosCalls);  // the insert's outcome is ignored as well
    sql::Result ins = DB->execute(kInsertSosCall, req.UserID, req.Latitude, req.Longitude);
    if (!ins) return writeError(w, 500, "ส่ง SOS ไม่สำเร็จ: " + ins.error);

    writeJSON(
        w, json::Map{{"message", "🚨 ส่ง SOS สำเร็จ!"}, {"sos_id", ins.insertId}, {"volunteers", findNearbyVolunteers()}},
        200, kJson);
}

}  // namespace pawlert
