// Report history: a reporter's own reports.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectEmergencyHistory =
    "SELECT report_id, case_code, animal_type, injury_type, severity_level, location_address, image_url, status,"
    " created_at FROM emergency_reports WHERE user_id = ? ORDER BY created_at DESC";
constexpr std::string_view kSelectDeceasedHistory =
    "SELECT report_id, animal_type, location_address, image_url, status, created_at"
    " FROM deceased_reports WHERE user_id = ? ORDER BY created_at DESC";

}  // namespace

void GetUserReports(Context& ctx) {
    std::string type = ctx.req.query("type");
    log::out(fmt::format("🔍 user_id={}, type={}", ctx.userId, type));
    ctx.res.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    ctx.res.set("Pragma", "no-cache");
    ctx.res.set("Expires", "0");

    bool deceased = type == "deceased";
    sql::Result res = ctx.store().execute(deceased ? kSelectDeceasedHistory : kSelectEmergencyHistory, ctx.userId);
    if (!res) return ctx.fail(500, "Failed to get reports: " + res.error);

    json::Array reports;
    std::string summary;
    for (const sql::Row& row : res.rows) {
        // Every value must be readable as text: a row with a NULL is left out.
        std::string err =
            deceased
                ? row.nullError({"report_id", "animal_type", "location_address", "image_url", "status", "created_at"},
                                "string")
                : row.nullError({"report_id", "case_code", "animal_type", "injury_type", "severity_level",
                                 "location_address", "image_url", "status", "created_at"},
                                "string");
        if (!err.empty()) {
            log::out((deceased ? "❌ SCAN deceased ERROR: " : "❌ SCAN emergency ERROR: ") + err);
            continue;
        }
        std::int64_t id = row.i64("report_id");
        std::string code = deceased ? store::deceasedHistoryCode(id) : row.str("case_code");
        std::string status = row.str("status");
        summary += fmt::format("\n   - {} → status = {}", code, status);
        if (deceased) {
            reports.push_back(json::Map{{"animal_type", row.str("animal_type")},
                                        {"case_code", code},
                                        {"created_at", row.time("created_at")},
                                        {"image_url", row.str("image_url")},
                                        {"location_address", row.str("location_address")},
                                        {"report_id", id},
                                        {"status", status}});
        } else {
            reports.push_back(json::Map{{"animal_type", row.str("animal_type")},
                                        {"case_code", code},
                                        {"created_at", row.time("created_at")},
                                        {"image_url", row.str("image_url")},
                                        {"injury_type", row.str("injury_type")},
                                        {"location_address", row.str("location_address")},
                                        {"report_id", id},
                                        {"severity", row.str("severity_level")},
                                        {"status", status}});
        }
    }
    log::out(fmt::format("📋 found {} reports{}", reports.size(), summary));
    ctx.reply(reports);
}

}  // namespace pawlert
