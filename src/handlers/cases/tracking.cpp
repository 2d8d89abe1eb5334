// The case timeline reader: a report's current entry, its whole timeline and the
// assigned volunteer, whose contact details only the case's participants see. Its
// diagnostics go to standard error.
#include <fmt/format.h>

#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/participants.hpp"
#include "store/rows_cases.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectCurrentEntry =
    "SELECT status, status_description, created_at, created_by FROM case_tracking"
    " WHERE report_id = ? AND report_type = ? AND is_current = TRUE ORDER BY tracking_id DESC LIMIT 1";
constexpr std::string_view kSelectTimeline =
    "SELECT status, status_description, created_at, created_by FROM case_tracking"
    " WHERE report_id = ? AND report_type = ? ORDER BY status_order ASC, tracking_id ASC";
constexpr std::string_view kSelectEmergencyVolunteerId =
    "SELECT assigned_volunteer_id FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedVolunteerId =
    "SELECT assigned_volunteer_id FROM deceased_reports WHERE report_id = ?";
constexpr std::string_view kSelectVolunteer =
    "SELECT v.volunteer_id, v.user_id, COALESCE(u.full_name, 'อาสาสมัคร') AS full_name, COALESCE(u.phone, '') AS phone"
    " FROM volunteers v JOIN users u ON u.user_id = v.user_id WHERE v.volunteer_id = ?";

constexpr std::string_view kRule38 = "======================================";

// The report kind trimmed and lower-cased, or "" when it is neither kind.
std::string normalizeKind(std::string_view kind) {
    std::string k = trimLower(kind);
    return k == "emergency" || k == "deceased" ? k : "";
}

// An entry row as a reply object.
json::Map entryObject(const store::TimelineEntryRow& e) {
    return json::Map{{"created_at", json::rfc3339(e.created_at)},
                     {"created_by", e.created_by},
                     {"description", e.status_description},
                     {"status", e.status}};
}

// A phone number for the log: every character but the last two as "*" (characters, not
// bytes, so a number written with non-ASCII digits keeps its length).
std::string maskedPhone(std::string_view phone) {
    std::size_t chars = 0;
    for (unsigned char c : phone)
        if ((c & 0xC0) != 0x80) ++chars;
    std::string out;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < phone.size(); ++i) {
        bool starts = (static_cast<unsigned char>(phone[i]) & 0xC0) != 0x80;
        if (starts) ++seen;
        if (seen + 2 > chars) {
            out.append(phone.substr(i));
            break;
        }
        if (starts) out.push_back('*');
    }
    return out;
}

// The assigned volunteer; zeros and empty texts when there is none. Its phone number and
// user id are given only to a participant of the case (the caller's bearer token decides):
// anyone else sees "" and 0 in their place.
core::Task<json::Map> volunteerObject(Context& ctx, std::string_view kind, std::int64_t reportId) {
    store::Store& store = ctx.store();
    json::Map volunteer{{"full_name", ""}, {"phone", ""}, {"user_id", 0}, {"volunteer_id", 0}};
    std::string_view assignedQuery = kind == "emergency" ? kSelectEmergencyVolunteerId : kSelectDeceasedVolunteerId;
    store::One<store::AssignedVolunteerRow> assigned =
        co_await store.selectOne<store::AssignedVolunteerRow>(assignedQuery, reportId);
    std::int64_t volunteerId = assigned.row ? assigned.row->assigned_volunteer_id.value_or(0) : 0;
    if (volunteerId < 1) {
        log::err("ℹ️ ยังไม่มีอาสารับเคสนี้");
        co_return volunteer;
    }

    store::One<store::CaseVolunteerRow> found =
        co_await store.selectOne<store::CaseVolunteerRow>(kSelectVolunteer, volunteerId);
    if (!found.row) {
        std::string idLine =
            fmt::format("⚠️ ไม่พบข้อมูลอาสา volunteer_id = {}", volunteerId);
        std::string errLine = "  error = " + (found.ok() ? std::string(sql::kNoRows) : found.error);
        log::err({idLine, errLine});
        co_return volunteer;
    }
    const store::CaseVolunteerRow& v = *found.row;
    std::optional<std::int64_t> caller = co_await ctx.identity().tokenUser(ctx.bearerToken());
    bool participant = false;
    if (caller) {
        store::Participation taking = co_await store::caseParticipant(store, kind, reportId, *caller);
        participant = taking.participant;
    }
    volunteer = {{"full_name", v.full_name},
                 {"phone", participant ? v.phone : ""},
                 {"user_id", participant ? v.user_id : 0},
                 {"volunteer_id", v.volunteer_id}};
    std::string idLine = fmt::format("  volunteer_id = {}", v.volunteer_id);
    std::string userLine = fmt::format("  user_id = {}", v.user_id);
    std::string nameLine = "  full_name = " + v.full_name;
    std::string phoneLine = "  phone = " + maskedPhone(v.phone);
    log::err({"✅ Volunteer info:", idLine, userLine, nameLine, phoneLine});
    co_return volunteer;
}

}  // namespace

core::Task<void> GetCaseTracking(Context& ctx) {
    std::string idText = ctx.req.query("report_id");
    std::string kindText = ctx.req.query("type");
    if (kindText.empty()) kindText = ctx.req.query("report_type");

    std::string pathLine = "PATH = " + ctx.req.path;
    std::string idLine = "report_id = " + idText;
    std::string kindLine = "report_type = " + kindText;
    log::err({kRule38, "📍 GET CASE TRACKING", pathLine, idLine, kindLine, kRule38});

    if (idText.empty()) co_return ctx.fail(400, "Missing parameter: report_id");
    if (kindText.empty()) co_return ctx.fail(400, "Missing parameter: report_type");
    std::int64_t reportId = 0;
    if (!parseInt(idText, reportId).empty() || reportId < 1) co_return ctx.fail(400, "Invalid report_id");
    std::string kind = normalizeKind(kindText);
    if (kind.empty()) co_return ctx.fail(400, "Invalid report_type");

    // A case without a readable current entry shows the waiting state.
    json::Map current{
        {"created_at", ""}, {"created_by", "system"}, {"description", "รอการรับเรื่อง"}, {"status", "pending"}};
    store::One<store::TimelineEntryRow> cur =
        co_await ctx.store().selectOne<store::TimelineEntryRow>(kSelectCurrentEntry, reportId, kind);
    if (cur.row) current = entryObject(*cur.row);

    store::Rows<store::TimelineEntryRow> timeline =
        co_await ctx.store().select<store::TimelineEntryRow>(kSelectTimeline, reportId, kind);
    if (!timeline.ok()) co_return ctx.fail(500, "Failed to get history: " + timeline.error);
    json::Array history;
    for (const store::TimelineEntryRow& e : timeline) history.emplace_back(entryObject(e));
    if (history.empty()) history.emplace_back(current);

    json::Map volunteer = co_await volunteerObject(ctx, kind, reportId);
    ctx.reply(json::Map{{"current", current},
                        {"history", history},
                        {"report_id", reportId},
                        {"report_type", kind},
                        {"success", true},
                        {"volunteer", std::move(volunteer)}});
}

}  // namespace pawlert
