/*
 * Runs a volunteer's case change as one transaction: changeCase hands changeIn to the store's
 * transact, and changeIn goes through the optional read and admit check, the guarded update, the
 * optional follow statement, the timeline move, the reporter's notification and the commit. Each
 * early exit builds a CaseChangeResult naming its step. The fixed step tables of both case kinds
 * also live here, with lookups that pick entries by status or by position.
 */
#include "store/case_change.hpp"

#include "store/codes.hpp"

namespace pawlert::store {
namespace {

constexpr TimelineEntry kEmergencySteps[] = {
    {.status = "accepted", .description = "รับเคสแล้ว", .order = 1},
    {.status = "arriving", .description = "กำลังเดินทาง", .order = 2},
    {.status = "arrived", .description = "ถึงจุดเกิดเหตุ", .order = 3},
    {.status = "in_progress", .description = "กำลังช่วยเหลือสัตว์", .order = 4},
    {.status = "completed", .description = "ส่งต่อ/เสร็จสิ้น", .order = 5},
};

// Index 4 is the completed step that deceasedCompletedStep returns, so reordering this table
// changes that answer.
constexpr TimelineEntry kDeceasedSteps[] = {
    {.status = "accepted", .description = "รับเคสแล้ว", .order = 1},
    {.status = "arriving", .description = "กำลังเดินทาง", .order = 2},
    {.status = "arrived", .description = "ถึงจุดเกิดเหตุ", .order = 3},
    {.status = "collected", .description = "เก็บกู้ซากแล้ว", .order = 4},
    {.status = "completed", .description = "เสร็จสิ้น", .order = 5},
};

// Both reporter queries give all four CaseRead columns; the deceased one selects empty constants
// because its case code comes from the id instead.
constexpr std::string_view kSelectEmergencyReporter =
    "SELECT user_id, COALESCE(case_code, '') AS case_code, COALESCE(province, '') AS province,"
    " COALESCE(assigned_volunteer_id, 0) AS assigned_volunteer_id FROM emergency_reports WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSelectDeceasedReporter =
    "SELECT user_id, '' AS case_code, '' AS province, COALESCE(assigned_volunteer_id, 0) AS assigned_volunteer_id"
    " FROM deceased_reports WHERE report_id = ? LIMIT 1";

// Only step and error are set; caseCode and reporterId stay empty even when they were already
// known.
CaseChangeResult failed(CaseChangeStep step, std::string error) {
    CaseChangeResult out;
    out.step = step;
    out.error = std::move(error);
    return out;
}

}  // namespace

std::span<const TimelineEntry> emergencySteps() { return kEmergencySteps; }
std::span<const TimelineEntry> deceasedSteps() { return kDeceasedSteps; }

const TimelineEntry* findStep(std::span<const TimelineEntry> steps, std::string_view status) {
    for (const TimelineEntry& step : steps)
        if (step.status == status) return &step;
    return nullptr;
}

const TimelineEntry& acceptedStep(std::string_view reportType) {
    // Any type other than kEmergency, an unknown one included, gets the deceased step.
    return reportType == kEmergency ? kEmergencySteps[0] : kDeceasedSteps[0];
}

const TimelineEntry& deceasedCompletedStep() { return kDeceasedSteps[4]; }

namespace {

// One run of the change in its transaction; every return before the commit rolls it back.
core::Task<CaseChangeResult> changeIn(sql::Tx& tx, const CaseChange& c) {
    CaseChangeResult out;
    bool emergency = c.reportType == kEmergency;
    // A deceased code is computed up front, e.g. report 7 gives BR-0007; an emergency code comes
    // only from a row read later.
    if (!emergency) out.caseCode = deceasedCaseCode(c.reportId);
    bool reporterKnown = false;
    auto takeReporter = [&](const CaseRead& row) {
        out.reporterId = row.user_id;
        if (emergency) out.caseCode = row.case_code;
        reporterKnown = true;
    };

    if (!tx.ok()) co_return failed(CaseChangeStep::Begin, tx.error());

    if (!c.read.empty()) {
        One<CaseRead> read = co_await selectOne<CaseRead>(tx, c.read, c.reportId);
        // A failed read and a missing row both reach admit as nullptr.
        const CaseRead* row = read.ok() && read.row ? &*read.row : nullptr;
        // Without admit, the read only supplies the reporter.
        if (int refusal = c.admit ? c.admit(row) : 0; refusal != 0) {
            out.step = CaseChangeStep::Refused;
            out.refusal = refusal;
            co_return out;
        }
        if (row) takeReporter(*row);
    }

    // Volunteers racing for one case queue on the report row; once the first commits, the
    // guard of the others no longer holds and they change nothing. On a cluster the losers'
    // transactions fail at commit instead, and their run again meets the guard.
    sql::Result updated = co_await tx.exec(c.update, c.updateParams);
    if (!updated) co_return failed(CaseChangeStep::Update, updated.error);
    // Guard::None never ends the change here.
    if ((c.guard == Guard::Changed && updated.affected == 0) || (c.guard == Guard::Matched && updated.matched == 0))
        co_return failed(CaseChangeStep::NotFound, {});

    std::string followError;
    if (!c.follow.empty()) {
        sql::Result followed = co_await tx.exec(c.follow, c.followParams);
        // The follow error is kept but judged only after the timeline has moved.
        followError = followed.error;
    }
    TimelineStep timeline = co_await advanceTimeline(tx, c.reportType, c.reportId, c.entry);
    // Close is checked before Follow although follow ran first, so when both fail and both are
    // required the result names Close.
    if (c.closeRequired && !timeline.closeError.empty()) co_return failed(CaseChangeStep::Close, timeline.closeError);
    if (c.followRequired && !followError.empty()) co_return failed(CaseChangeStep::Follow, followError);
    if (!timeline.addError.empty()) co_return failed(CaseChangeStep::Entry, timeline.addError);

    if (c.notice) {
        // The reporter is read here only when no earlier row supplied it, e.g. no read statement
        // was given or it found no row.
        if (!reporterKnown) {
            std::string_view query = emergency ? kSelectEmergencyReporter : kSelectDeceasedReporter;
            One<CaseRead> reporter = co_await selectOne<CaseRead>(tx, query, c.reportId);
            if (reporter.ok() && reporter.row) takeReporter(*reporter.row);
        }
        // A missing notification does not undo the change.
        if (reporterKnown) {
            const std::string message = "เคส " + out.caseCode + c.notice->after;
            const Notification notice{.userId = out.reporterId,
                                      .title = c.notice->title,
                                      .message = message,
                                      .referenceId = c.reportId};
            // The insert's error text is dropped.
            co_await insertNotification(tx, notice);
        }
    }
    std::string err = co_await tx.commit();
    if (!err.empty()) co_return failed(CaseChangeStep::Commit, err);
    co_return out;
}

}  // namespace

core::Task<CaseChangeResult> changeCase(Store& store, const CaseChange& c) {
    // The lambda captures c by reference, so the CaseChange must outlive the awaited task.
    return store.transact([&c](sql::Tx& tx) { return changeIn(tx, c); });
}

}  // namespace pawlert::store
