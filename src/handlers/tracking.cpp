// The case timeline reader: a report's current entry, its whole timeline and the
// assigned volunteer's contact details. Its diagnostics go to standard error.
#include <fmt/format.h>

#include <optional>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"

namespace pawlert {
namespace {

// If several rows of a case are flagged current, the one with the highest tracking_id is taken.
constexpr std::string_view kSelectCurrentEntry =
    "SELECT status, status_description, created_at, created_by FROM case_tracking"
    " WHERE report_id = ? AND report_type = ? AND is_current = TRUE ORDER BY tracking_id DESC LIMIT 1";
// Entries are ordered by status_order, and by tracking_id among entries with the same
// status_order.
constexpr std::string_view kSelectTimeline =
    "SELECT status, status_description, created_at, created_by FROM case_tracking"
    " WHERE report_id = ? AND report_type = ? ORDER BY status_order ASC, tracking_id ASC";
constexpr std::string_view kSelectEmergencyVolunteerId =
    "SELECT assigned_volunteer_id FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedVolunteerId =
    "SELECT assigned_volunteer_id FROM deceased_reports WHERE report_id = ?";
// COALESCE supplies a default name and an empty phone; the inner join still needs a users row, or
// the volunteer is reported as not found.
constexpr std::string_view kSelectVolunteer =
    "SELECT v.volunteer_id, v.user_id, COALESCE(u.full_name, 'อาสาสมัคร'), COALESCE(u.phone, '')"
    " FROM volunteers v JOIN users u ON u.user_id = v.user_id WHERE v.volunteer_id = ?";

constexpr std::string_view kRule38 = "======================================";

// The report kind trimmed and lower-cased, or "" when it is neither kind.
std::string normalizeKind(std::string_view kind) {
    std::string k = trimLower(kind);
    return k == "emergency" || k == "deceased" ? k : "";
}

// An entry row (status, status_description, created_at, created_by) as a reply object,
// or nothing when a value is NULL.
std::optional<json::Map> entryObject(const sql::Row& row) {
    // All four columns must be non-NULL; a row with any NULL is left out of history, or leaves the
    // default current entry in place.
    for (std::size_t i = 0; i < 4; ++i)
        if (row.isNull(i)) return std::nullopt;
    // created_at is sent as RFC 3339 text.
    return json::Map{{"created_at", json::rfc3339(row.time(2))},
                     {"created_by", row.str(3)},
                     {"description", row.str(1)},
                     {"status", row.str(0)}};
}

// The assigned volunteer's contact details; zeros and empty texts when there is none.
json::Map volunteerObject(std::string_view kind, std::int64_t reportId) {
    // These defaults are what the reply carries when no volunteer is assigned or the volunteer
    // cannot be read.
    json::Map volunteer{{"full_name", ""}, {"phone", ""}, {"user_id", 0}, {"volunteer_id", 0}};
    sql::Result assigned =
        DB->execute(kind == "emergency" ? kSelectEmergencyVolunteerId : kSelectDeceasedVolunteerId, reportId);
    // A failed query, a missing report and a NULL or zero id all take the "no volunteer" path,
    // which is only logged.
    std::int64_t volunteerId = assigned && !assigned.empty() ? assigned.rows[0].i64(0) : 0;
    if (volunteerId < 1) {
        log::err("ℹ️ ยังไม่มีอาสารับเคสนี้");
        return volunteer;
    }

    sql::Result res = DB->execute(kSelectVolunteer, volunteerId);
    if (!res || res.empty()) {
        std::string idLine =
            fmt::format("⚠️ ไม่พบข้อมูลอาสา volunteer_id = {}", volunteerId);
        // The log tells "no matching row" (kNoRows) apart from a query error.
        std::string errLine = "  error = " + (res ? std::string(sql::kNoRows) : res.error);
        log::err({idLine, errLine});
        return volunteer;
    }
    const sql::Row& row = res.rows[0];
    volunteer = {
        {"full_name", row.str(2)}, {"phone", row.str(3)}, {"user_id", row.i64(1)}, {"volunteer_id", row.i64(0)}};
    std::string idLine = fmt::format("  volunteer_id = {}", row.i64(0));
    std::string userLine = fmt::format("  user_id = {}", row.i64(1));
    std::string nameLine = "  full_name = " + row.str(2);
    std::string phoneLine = "  phone = " + row.str(3);
    log::err({"✅ Volunteer info:", idLine, userLine, nameLine, phoneLine});
    return volunteer;
}

}  // namespace

// The parameters are logged before any check, so rejected requests are logged too. The type query
// parameter is preferred over report_type. A failed current-entry query falls back to the waiting
// state, while a failed timeline query answers 500.
void GetCaseTracking(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string idText = r.query("report_id");
    std::string kindText = r.query("type");
    if (kindText.empty()) kindText = r.query("report_type");

    std::string pathLine = "PATH = " + r.path;
    std::string idLine = "report_id = " + idText;
    std::string kindLine = "report_type = " + kindText;
    log::err({kRule38, "📍 GET CASE TRACKING", pathLine, idLine, kindLine, kRule38});

    if (idText.empty()) return writeError(w, 400, "Missing parameter: report_id");
    if (kindText.empty()) return writeError(w, 400, "Missing parameter: report_type");
    std::int64_t reportId = 0;
    if (!parseInt(idText, reportId).empty() || reportId < 1) return writeError(w, 400, "Invalid report_id");
    std::string kind = normalizeKind(kindText);
    if (kind.empty()) return writeError(w, 400, "Invalid report_type");

    // A case without a readable current entry shows the waiting state.
    json::Map current{
        {"created_at", ""}, {"created_by", "system"}, {"description", "รอการรับเรื่อง"}, {"status", "pending"}};
    // A query failure, no row or a NULL column all keep the default current entry.
    if (sql::Result cur = DB->execute(kSelectCurrentEntry, reportId, kind); cur && !cur.empty())
        if (auto entry = entryObject(cur.rows[0])) current = std::move(*entry);

    sql::Result timeline = DB->execute(kSelectTimeline, reportId, kind);
    if (!timeline) return writeError(w, 500, "Failed to get history: " + timeline.error);
    json::Array history;
    for (const sql::Row& row : timeline.rows)
        if (auto entry = entryObject(row)) history.emplace_back(std::move(*entry));
    // History is never empty: a new case with no tracking rows shows a single pending entry equal
    // to current.
    if (history.empty()) history.emplace_back(current);

    // volunteerObject runs while the reply is built, after the timeline has been read.
    writeJSON(w,
              json::Map{{"current", current},
                        {"history", history},
                        {"report_id", reportId},
                        {"report_type", kind},
                        {"success", true},
                        {"volunteer", volunteerObject(kind, reportId)}},
              200, kJson);
}

}  // namespace pawlert
