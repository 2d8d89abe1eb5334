// Report history: a reporter's own reports.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/rows_cases.hpp"

namespace pawlert {
namespace {

// Both queries bind only the acting user's id and sort newest first. Only the emergency query
// reads a stored case_code.
constexpr std::string_view kSelectEmergencyHistory =
    "SELECT report_id, case_code, animal_type, injury_type, severity_level, location_address, image_url, status,"
    " created_at FROM emergency_reports WHERE user_id = ? ORDER BY created_at DESC";
constexpr std::string_view kSelectDeceasedHistory =
    "SELECT report_id, animal_type, location_address, image_url, status, created_at"
    " FROM deceased_reports WHERE user_id = ? ORDER BY created_at DESC";

// The name a report goes by in the history.
std::string historyCode(const store::EmergencyHistoryRow& r) { return r.case_code; }
// Deceased rows carry no stored code, so their name is built from report_id by
// store::deceasedHistoryCode.
std::string historyCode(const store::DeceasedHistoryRow& r) { return store::deceasedHistoryCode(r.report_id); }

// The overload is picked by the row type that listReports is instantiated with. The column
// severity_level goes out under the key "severity".
json::Map reportObject(const store::EmergencyHistoryRow& r, const std::string& code) {
    return json::Map{{"animal_type", r.animal_type},
                     {"case_code", code},
                     {"created_at", r.created_at},
                     {"image_url", r.image_url},
                     {"injury_type", r.injury_type},
                     {"location_address", r.location_address},
                     {"report_id", r.report_id},
                     {"severity", r.severity_level},
                     {"status", r.status}};
}
// Deceased objects have no injury_type or severity keys, so clients see a different shape for each
// type.
json::Map reportObject(const store::DeceasedHistoryRow& r, const std::string& code) {
    return json::Map{{"animal_type", r.animal_type},
                     {"case_code", code},
                     {"created_at", r.created_at},
                     {"image_url", r.image_url},
                     {"location_address", r.location_address},
                     {"report_id", r.report_id},
                     {"status", r.status}};
}

// Lists the acting user's reports of one kind, newest first. Every value must be readable as
// text: a row with a NULL is left out, with a line of its own.
template <class Row>
core::Task<void> listReports(Context& ctx, std::string_view query, std::string_view scanLabel) {
    // A row that fails to read is kept out of rows, and its error text lands in rows.skipped.
    store::Rows<Row> rows = co_await ctx.store().select<Row>(query, ctx.userId);
    // A failed query ends with a 500 and no summary line.
    if (!rows.ok()) co_return ctx.fail(500, "Failed to get reports: " + rows.error);
    for (const std::string& err : rows.skipped) log::out(std::string(scanLabel) + err);

    json::Array reports;
    std::string summary;
    for (const Row& row : rows) {
        std::string code = historyCode(row);
        // Two rows give, for example, "📋 found 2 reports" followed by one "   - <code> → status =
        // <status>" line per report.
        summary += fmt::format("\n   - {} → status = {}", code, row.status);
        reports.push_back(reportObject(row, code));
    }
    log::out(fmt::format("📋 found {} reports{}", reports.size(), summary));
    // A user with no reports of this kind gets an empty array, not an error.
    ctx.reply(reports);
}

}  // namespace

core::Task<void> GetUserReports(Context& ctx) {
    std::string type = ctx.req.query("type");
    log::out(fmt::format("🔍 user_id={}, type={}", ctx.userId, type));
    // These headers ask clients and proxies not to cache, so a status change shows on the next
    // request.
    ctx.res.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    ctx.res.set("Pragma", "no-cache");
    ctx.res.set("Expires", "0");

    // Only the exact text "deceased" picks deceased reports; any other value, missing or
    // differently cased, lists emergency reports.
    if (type == "deceased")
        co_return co_await listReports<store::DeceasedHistoryRow>(ctx, kSelectDeceasedHistory,
                                                                  "❌ SCAN deceased ERROR: ");
    co_await listReports<store::EmergencyHistoryRow>(ctx, kSelectEmergencyHistory, "❌ SCAN emergency ERROR: ");
}

}  // namespace pawlert
