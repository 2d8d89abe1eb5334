// The hospital directory: every hospital with its stored average rating and its number of
// reviews, best rated first.
#include "core/json.hpp"
#include "handlers/hospitals/hospitals.hpp"
#include "routes/route.hpp"
#include "store/rows_hospitals.hpp"

namespace pawlert {
namespace {

// Rating descending puts hospitals without a rating (NULL) last; the id keeps hospitals of
// equal rating in one order from call to call.
constexpr std::string_view kSelectHospitals =
    "SELECT h.hospital_id, h.name, h.address, h.phone, h.latitude, h.longitude, h.is_24_hours, h.is_partner,"
    " COALESCE(h.rating, 0) AS rating,"
    " (SELECT COUNT(*) FROM hospital_reviews hr WHERE hr.hospital_id = h.hospital_id) AS review_count"
    " FROM hospitals h ORDER BY h.rating DESC, h.hospital_id ASC";

// The members are written in ascending order of their names, as a map would write them,
// without building a map for each of the many rows.
json::Record hospitalJSON(const store::HospitalRow& h) {
    return json::Record{
        {"address", h.address},
        {"hospital_id", h.hospital_id},
        {"is_24_hours", h.is_24_hours},
        {"is_partner", h.is_partner},
        {"latitude", h.latitude},
        {"longitude", h.longitude},
        {"name", h.name},
        {"phone", h.phone},
        {"rating", h.rating},
        {"review_count", h.review_count},
    };
}

}  // namespace

core::Task<void> GetHospitals(Context& ctx) {
    // A hospital missing a value the directory shows is not listed (see HospitalRow).
    auto res = co_await ctx.store().select<store::HospitalRow>(kSelectHospitals);
    if (!res.ok()) co_return ctx.fail(500, "โหลดข้อมูลโรงพยาบาลไม่ได้: " + res.error);
    json::Array hospitals;
    hospitals.reserve(res.size());
    for (const store::HospitalRow& h : res) hospitals.emplace_back(hospitalJSON(h));
    ctx.reply(std::move(hospitals));
}

}  // namespace pawlert
