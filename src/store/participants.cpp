#include "store/participants.hpp"

namespace pawlert::store {
namespace {

// Follows the report's name r. Parameters: report id, user (reporter), user (volunteer), kind
// of the assignment, user (administrator). The role is compared byte for byte, as the
// administrator gate compares it.
constexpr std::string_view kParticipantCondition =
    " r WHERE r.report_id = ? AND (r.user_id = ?"
    " OR EXISTS (SELECT 1 FROM volunteers v WHERE v.user_id = ? AND (v.volunteer_id = r.assigned_volunteer_id"
    "  OR EXISTS (SELECT 1 FROM case_assignments a WHERE a.report_id = r.report_id AND a.report_type = ?"
    "   AND a.volunteer_id = v.volunteer_id)))"
    " OR EXISTS (SELECT 1 FROM users u WHERE u.user_id = ? AND u.role = BINARY 'admin'))";

const std::string kEmergencyParticipant = "SELECT 1 FROM emergency_reports" + std::string(kParticipantCondition);
const std::string kDeceasedParticipant = "SELECT 1 FROM deceased_reports" + std::string(kParticipantCondition);

}  // namespace

core::Task<Participation> caseParticipant(Store& store, std::string_view reportType, std::int64_t reportId,
                                          std::int64_t userId) {
    bool deceased = reportType == "deceased";
    std::string_view kind = deceased ? "deceased" : "emergency";
    std::string_view query = deceased ? kDeceasedParticipant : kEmergencyParticipant;
    sql::Result r = co_await store.execute(query, reportId, userId, userId, kind, userId);
    if (!r) co_return Participation{false, r.error};
    co_return Participation{!r.empty(), {}};
}

}  // namespace pawlert::store
