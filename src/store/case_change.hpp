#pragma once
// One change of a case by its volunteer, in one transaction: an optional read of the case
// that the caller judges, the guarded update of the report, an optional further statement
// (the assignment row), the case's new current timeline entry, the reporter's notification
// and the commit. The outcome says which step ended the change; each route maps it to its
// own reply. Also the status steps of each case kind with the timeline entries they write.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "db/sql.hpp"
#include "store/cases.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace pawlert::store {

inline constexpr std::string_view kEmergency = "emergency";
inline constexpr std::string_view kDeceased = "deceased";

// The statuses a volunteer sets on an emergency case, with their timeline entries.
std::span<const TimelineEntry> emergencySteps();
// The statuses a volunteer sets on a deceased report, with their timeline entries.
std::span<const TimelineEntry> deceasedSteps();
// The step of a status spelled exactly as in the table, or nullptr.
const TimelineEntry* findStep(std::span<const TimelineEntry> steps, std::string_view status);
// Taking a case writes the "accepted" entry of its kind; closing a deceased report with a
// photo the "completed" one.
const TimelineEntry& acceptedStep(std::string_view reportType);
const TimelineEntry& deceasedCompletedStep();

// When the guarded update counts as having found nothing.
enum class Guard : unsigned char {
    Changed,  // no row changed
    Matched,  // no row matched (a row whose values stay the same counts as found)
    None,     // the row count is not examined
};

// The notification to the reporter: the message is "เคส ", the case code, then `after`.
struct CaseNotice {
    std::string_view title;
    std::string after;
};

// The case as read before a change, and the reporter read for its notification: each
// statement selects these four columns (a kind of report without one selects a constant).
struct CaseRead {
    std::int64_t user_id = 0;  // the reporter
    std::string case_code;     // an emergency report's stored code, "" when none
    std::string province;
    std::int64_t assigned_volunteer_id = 0;
    static constexpr auto columns = std::tuple{
        col("user_id", &CaseRead::user_id),
        col("case_code", &CaseRead::case_code),
        col("province", &CaseRead::province),
        col("assigned_volunteer_id", &CaseRead::assigned_volunteer_id),
    };
};

struct CaseChange {
    std::string_view reportType;  // kEmergency or kDeceased
    std::int64_t reportId = 0;

    // Optional read of the case inside the transaction, before the update (the columns of
    // CaseRead). Its row (nullptr when there is none or the read fails) goes to `admit`, which
    // returns 0 to go on or a refusal code of the caller's that ends the change.
    std::string_view read = {};
    std::function<int(const CaseRead*)> admit = {};

    // The guarded update of the report.
    std::string_view update;
    std::vector<sql::Param> updateParams;
    Guard guard = Guard::Changed;

    // An optional further statement (the assignment row) and whether its failure ends the change.
    std::string_view follow = {};
    std::vector<sql::Param> followParams = {};
    bool followRequired = false;

    TimelineEntry entry;
    bool closeRequired = false;  // a failure to clear the old current entries ends the change

    std::optional<CaseNotice> notice = std::nullopt;
};

// The step that ended a change, in the order they run.
enum class CaseChangeStep : unsigned char {
    Done,
    Begin,     // the transaction could not begin
    Refused,   // `admit` refused (see refusal)
    Update,    // the report update failed (error)
    NotFound,  // the guard found nothing to change
    Close,     // clearing the old current entries failed (error)
    Follow,    // the further statement failed (error)
    Entry,     // the new current entry could not be written (error)
    Commit,    // the commit failed (error)
};

struct [[nodiscard]] CaseChangeResult {
    CaseChangeStep step = CaseChangeStep::Done;
    std::string error;     // the database's error text of the failed step
    int refusal = 0;       // admit's code when Refused
    std::string caseCode;  // the case as people know it (stored code, or the BR- code)
    std::int64_t reporterId = 0;
    bool ok() const { return step == CaseChangeStep::Done; }
};

// Runs the change; everything before the commit rolls back on any way out. The tables it
// writes are ensured first. The notification's failure never fails the change, and it is
// written only when the reporter is known.
core::Task<CaseChangeResult> changeCase(Store& store, const CaseChange& change);

}  // namespace pawlert::store
