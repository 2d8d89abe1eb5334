// Dashboard statistics and case oversight: eleven counters, every case of both kinds in one
// list, and one case in full.
//
// Both kinds of report are shown with the same twenty columns: an emergency report as it is,
// a deceased report with a fixed injury type, no severity and no province. The list is the
// newest 200 of both kinds together; each kind contributes at most its own newest 200, so
// the database sorts 400 rows at most instead of every report.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

// The eleven counters, one statement per table.
constexpr std::string_view kUserFigures = "SELECT COUNT(*) AS total FROM users";
constexpr std::string_view kVolunteerFigures =
    "SELECT (SELECT COUNT(*) FROM volunteers) AS total,"
    " (SELECT COUNT(*) FROM volunteers WHERE application_status = 'pending') AS pending,"
    " (SELECT COUNT(*) FROM volunteers WHERE application_status = 'approved') AS approved";
constexpr std::string_view kSosFigures =
    "SELECT (SELECT COUNT(*) FROM emergency_reports) AS total,"
    " (SELECT COUNT(*) FROM emergency_reports WHERE status = 'pending') AS pending,"
    " (SELECT COUNT(*) FROM emergency_reports WHERE status IN ('assigned', 'in_progress')) AS in_progress,"
    " (SELECT COUNT(*) FROM emergency_reports WHERE status = 'completed') AS completed";
constexpr std::string_view kTrainingFigures =
    "SELECT COUNT(*) AS pending FROM volunteer_quiz_results WHERE approval_status = 'pending'";
constexpr std::string_view kFundraisingFigures =
    "SELECT (SELECT COUNT(*) FROM shared_cases WHERE is_fundraising = TRUE) AS open,"
    " (SELECT COUNT(*) FROM shared_cases WHERE is_fundraising = TRUE AND is_approved = TRUE) AS approved";

// The columns of a case, from an emergency report (e) and from a deceased report (d). The
// case code is composed in C++ (case_code is NULL for deceased reports and for emergency
// reports without a stored one).
constexpr std::string_view kEmergencyCase =
    "SELECT e.report_id, e.case_code, 'emergency' AS report_type, e.user_id,"
    " COALESCE(u.full_name, '') AS user_name, COALESCE(u.phone, '') AS user_phone,"
    " COALESCE(e.animal_type, '') AS animal_type, COALESCE(e.injury_type, '') AS injury_type,"
    " COALESCE(e.injury_description, '') AS injury_description,"
    " COALESCE(e.severity_level, 'moderate') AS severity_level,"
    " COALESCE(e.location_address, '') AS location_address, COALESCE(e.province, '') AS province,"
    " COALESCE(e.location_lat, 0) AS location_lat, COALESCE(e.location_lng, 0) AS location_lng,"
    " COALESCE(e.image_url, '') AS image_url, COALESCE(e.status, 'pending') AS status,"
    " COALESCE(e.assigned_volunteer_id, 0) AS assigned_volunteer_id,"
    " COALESCE(vu.full_name, '') AS volunteer_name, COALESCE(vu.phone, '') AS volunteer_phone, e.created_at"
    " FROM emergency_reports e LEFT JOIN users u ON u.user_id = e.user_id"
    " LEFT JOIN volunteers v ON v.volunteer_id = e.assigned_volunteer_id"
    " LEFT JOIN users vu ON vu.user_id = v.user_id";
constexpr std::string_view kDeceasedCase =
    "SELECT d.report_id, NULL AS case_code, 'deceased' AS report_type, d.user_id,"
    " COALESCE(u.full_name, '') AS user_name, COALESCE(u.phone, '') AS user_phone,"
    " COALESCE(d.animal_type, '') AS animal_type, 'จัดการซากสัตว์' AS injury_type,"
    " COALESCE(d.notes, '') AS injury_description, '' AS severity_level,"
    " COALESCE(d.location_address, '') AS location_address, '' AS province,"
    " COALESCE(d.location_lat, 0) AS location_lat, COALESCE(d.location_lng, 0) AS location_lng,"
    " COALESCE(d.image_url, '') AS image_url, COALESCE(d.status, 'pending') AS status,"
    " COALESCE(d.assigned_volunteer_id, 0) AS assigned_volunteer_id,"
    " COALESCE(vu.full_name, '') AS volunteer_name, COALESCE(vu.phone, '') AS volunteer_phone, d.created_at"
    " FROM deceased_reports d LEFT JOIN users u ON u.user_id = d.user_id"
    " LEFT JOIN volunteers v ON v.volunteer_id = d.assigned_volunteer_id"
    " LEFT JOIN users vu ON vu.user_id = v.user_id";

constexpr std::size_t kListLimit = 200;

// The list: each kind's newest 200, then the newest 200 of both. The status filter matches
// the shown status, COALESCE(status, 'pending') = ?, in a form the (status, created_at)
// index serves; it binds the status twice per kind.
std::string listQuery(bool byStatus) {
    auto branch = [&](std::string_view select, char t) {
        std::string where =
            byStatus ? fmt::format(
                           " WHERE ({0}.status = ? OR ({0}.status IS NULL AND COALESCE({0}.status, 'pending') = ?))", t)
                     : "";
        return fmt::format("({1}{2} ORDER BY {0}.created_at DESC, {0}.report_id DESC LIMIT {3})", t, select, where,
                           kListLimit);
    };
    return fmt::format(
        "SELECT * FROM ({} UNION ALL {}) AS all_cases ORDER BY created_at DESC, report_id DESC, report_type LIMIT {}",
        branch(kEmergencyCase, 'e'), branch(kDeceasedCase, 'd'), kListLimit);
}

const std::string kListAll = listQuery(false);
const std::string kListByStatus = listQuery(true);
const std::string kEmergencyById = std::string(kEmergencyCase) + " WHERE e.report_id = ? LIMIT 1";
const std::string kDeceasedById = std::string(kDeceasedCase) + " WHERE d.report_id = ? LIMIT 1";
constexpr std::string_view kCountDeceasedById = "SELECT COUNT(*) AS n FROM deceased_reports WHERE report_id = ?";

// The case's display code: the stored code or "SOS-<id>" for an emergency report,
// "BR-" and the id zero-padded to at least four digits for a deceased one.
std::string caseCode(const AdminCase& c, std::int64_t reportId, bool deceased) {
    if (deceased) return store::deceasedCaseCode(reportId);
    if (c.case_code) return *c.case_code;
    return fmt::format("SOS-{}", reportId);
}

// A case object from a row of either kind (deceased: read from deceased_reports).
json::Map caseObject(const AdminCase& c, std::int64_t reportId, std::string_view reportType, bool deceased) {
    return json::Map{{"animal_type", c.animal_type},
                     {"assigned_volunteer_id", c.assigned_volunteer_id},
                     {"case_code", caseCode(c, reportId, deceased)},
                     {"created_at", dateTimeText(c.created_at)},
                     {"image_url", c.image_url},
                     {"injury_description", c.injury_description},
                     {"injury_type", c.injury_type},
                     {"location_address", c.location_address},
                     {"location_lat", c.location_lat},
                     {"location_lng", c.location_lng},
                     {"province", c.province},
                     {"report_id", reportId},
                     {"report_type", reportType},
                     {"severity_level", c.severity_level},
                     {"status", c.status},
                     {"user_id", c.user_id},
                     {"user_name", c.user_name},
                     {"user_phone", c.user_phone},
                     {"volunteer_name", c.volunteer_name},
                     {"volunteer_phone", c.volunteer_phone}};
}

}  // namespace

core::Task<void> GetDashboardStats(Context& ctx) {
    store::Store& store = ctx.store();
    auto users = co_await figures<Total>(store, kUserFigures);
    auto volunteers = co_await figures<VolunteerFigures>(store, kVolunteerFigures);
    auto sos = co_await figures<SosFigures>(store, kSosFigures);
    auto training = co_await figures<TrainingFigures>(store, kTrainingFigures);
    auto fundraising = co_await figures<FundraisingFigures>(store, kFundraisingFigures);
    ctx.reply(json::Map{{"stats", json::Map{{"approved_fundraising", fundraising.approved},
                                            {"approved_volunteers", volunteers.approved},
                                            {"completed_sos", sos.completed},
                                            {"in_progress_sos", sos.in_progress},
                                            {"pending_fundraising", fundraising.open},
                                            {"pending_sos", sos.pending},
                                            {"pending_training", training.pending},
                                            {"pending_volunteers", volunteers.pending},
                                            {"total_sos", sos.total},
                                            {"total_users", users.total},
                                            {"total_volunteers", volunteers.total}}},
                        {"success", true}});
}

core::Task<void> GetAdminSOSCases(Context& ctx) {
    std::string status = ctx.req.query("status");
    bool all = status.empty() || status == "all";
    // Cases without a reporter or a creation time are left out.
    store::Rows<AdminCase> res;
    if (all)
        res = co_await ctx.store().select<AdminCase>(kListAll);
    else
        res = co_await ctx.store().select<AdminCase>(kListByStatus, status, status, status, status);
    if (!res.ok()) co_return ctx.fail(500, "Database error: " + res.error);

    json::Array cases;
    for (const AdminCase& c : res)
        cases.emplace_back(caseObject(c, c.report_id, c.report_type, c.report_type == "deceased"));
    std::size_t count = cases.size();
    ctx.reply(json::Map{{"cases", std::move(cases)}, {"count", count}, {"success", true}});
}

core::Task<void> GetAdminSOSCaseDetail(Context& ctx) {
    std::string idText = ctx.req.query("report_id");
    if (idText.empty()) co_return ctx.fail(400, "Missing report_id");
    std::int64_t reportId = 0;
    if (!parseInt(idText, reportId).empty()) co_return ctx.fail(400, "Invalid report_id");

    // Without a kind, an id that names a deceased report is taken as one.
    std::string kind = ctx.req.query("report_type");
    if (kind.empty()) {
        auto deceased = co_await figures<store::CountRow>(ctx.store(), kCountDeceasedById, reportId);
        kind = deceased.n > 0 ? "deceased" : "emergency";
    }

    const std::string& byId = kind == "deceased" ? kDeceasedById : kEmergencyById;
    auto res = co_await ctx.store().selectOne<AdminCase>(byId, reportId);
    std::string err = !res.ok()                 ? res.error
                      : !res.unreadable.empty() ? res.unreadable
                      : !res.row                ? std::string(sql::kNoRows)
                                                : std::string();
    if (!err.empty()) co_return ctx.fail(404, "Case not found: " + err);
    ctx.reply(json::Map{{"case", caseObject(*res.row, reportId, kind, kind == "deceased")}, {"success", true}});
}

}  // namespace pawlert
