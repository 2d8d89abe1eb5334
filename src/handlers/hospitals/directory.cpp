// The hospital directory: every hospital with its stored average rating and its number of
// reviews, best rated first.
#include "core/json.hpp"
#include "db/sql.hpp"
#include "handlers/hospitals/hospitals.hpp"
#include "routes/route.hpp"

namespace pawlert {
namespace {

// Rating descending puts hospitals without a rating (NULL) last; the id keeps hospitals of
// equal rating in one order from call to call.
constexpr std::string_view kSelectHospitals =
    "SELECT h.hospital_id, h.name, h.address, h.phone, h.latitude, h.longitude, h.is_24_hours, h.is_partner,"
    " COALESCE(h.rating, 0) AS rating,"
    " (SELECT COUNT(*) FROM hospital_reviews hr WHERE hr.hospital_id = h.hospital_id) AS review_count"
    " FROM hospitals h ORDER BY h.rating DESC, h.hospital_id ASC";

// A row missing a value the directory shows (name, address, phone, position) is not listed.
// The flags are integers: any non-zero value reads as true, NULL as false. The members are
// written in ascending order of their names, as a map would write them, without building
// a map for each of the many rows.
std::optional<json::Record> hospitalJSON(const sql::Row& row) {
    for (std::string_view column : {"name", "address", "phone", "latitude", "longitude"})
        if (row.isNull(column)) return std::nullopt;
    return json::Record{
        {"address", row.str("address")},
        {"hospital_id", row.i64("hospital_id")},
        {"is_24_hours", row.boolean("is_24_hours")},
        {"is_partner", row.boolean("is_partner")},
        {"latitude", row.f64("latitude")},
        {"longitude", row.f64("longitude")},
        {"name", row.str("name")},
        {"phone", row.str("phone")},
        {"rating", row.f64("rating")},
        {"review_count", row.i64("review_count")},
    };
}

}  // namespace

void GetHospitals(Context& ctx) {
    sql::Result res = ctx.db().execute(kSelectHospitals);
    if (!res) return ctx.fail(500, "โหลดข้อมูลโรงพยาบาลไม่ได้: " + res.error);
    json::Array hospitals;
    hospitals.reserve(res.rows.size());
    for (const sql::Row& row : res.rows)
        if (std::optional<json::Record> h = hospitalJSON(row)) hospitals.emplace_back(std::move(*h));
    ctx.reply(std::move(hospitals));
}

}  // namespace pawlert
