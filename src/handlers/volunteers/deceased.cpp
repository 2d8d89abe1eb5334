// The open deceased reports for an approved volunteer, with province and case type;
// failures are JSON objects.
#include "core/reply.hpp"
#include "core/text.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/rows_volunteers.hpp"

namespace pawlert {
namespace {

// COALESCE turns a missing address, image, notes or province into '' and missing coordinates into
// 0, so those fields always appear. There is no province or area filter: every pending, unassigned
// report is selected, newest first.
constexpr std::string_view kSelectOpenReports =
    "SELECT report_id, animal_type, COALESCE(location_address, '') AS location_address,"
    " COALESCE(location_lat, 0) AS location_lat, COALESCE(location_lng, 0) AS location_lng,"
    " COALESCE(image_url, '') AS image_url, COALESCE(notes, '') AS notes, COALESCE(province, '') AS province,"
    " status, created_at FROM deceased_reports"
    " WHERE status = 'pending' AND assigned_volunteer_id IS NULL ORDER BY created_at DESC";

}  // namespace

// The route's rule has found the approved volunteer record.
core::Task<void> GetVolunteerDeceasedCases(Context& ctx) {
    // A report without an animal type is not listed.
    auto reports = co_await ctx.store().select<store::OpenDeceasedReportRow>(kSelectOpenReports);
    // The database error text is appended to the failure text.
    if (!reports.ok()) co_return ctx.fail(500, "ไม่สามารถโหลดรายการงานได้: " + reports.error);
    json::Array cases;
    for (const store::OpenDeceasedReportRow& row : reports) {
        // Each entry has case_type fixed to "deceased". Its case_code is derived from report_id by
        // deceasedCaseCode rather than read from a column.
        cases.emplace_back(json::Map{{"animal_type", row.animal_type},
                                     {"case_code", store::deceasedCaseCode(row.report_id)},
                                     {"case_type", "deceased"},
                                     {"created_at", row.created_at},
                                     {"image_url", row.image_url},
                                     {"location_address", row.location_address},
                                     {"location_lat", row.location_lat},
                                     {"location_lng", row.location_lng},
                                     {"notes", row.notes},
                                     {"province", row.province},
                                     {"report_id", row.report_id},
                                     {"status", row.status}});
    }

    // Taken before cases is moved into the reply.
    std::size_t count = cases.size();
    // The trimmed working area is only reported back; it did not narrow the list.
    ctx.reply(json::Map{{"cases", std::move(cases)},
                        {"count", count},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"working_area", trimSpace(ctx.volunteer->workingArea)}});
}

}  // namespace pawlert
