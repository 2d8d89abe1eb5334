#pragma once
// How a route answers the ways a case change can end: each route has its own texts, the
// mapping is one. A refusal of the change's read is the route's own to answer.
#include <string>
#include <string_view>

#include "routes/route.hpp"
#include "store/case_change.hpp"

namespace pawlert {

// A 500 failure text, followed by the database's error text when withError.
struct ChangeText {
    std::string_view text;
    bool withError = false;
};

struct CaseChangeReplies {
    ChangeText update;       // the report update failed
    ChangeText entry;        // the new timeline entry could not be written
    Answer notFound = {};    // the guard found nothing to change (where it counts)
    ChangeText close = {};   // clearing the old current entries failed (where that counts)
    ChangeText follow = {};  // the assignment row could not be written (where there is one)
};

// Answers a change that did not complete.
inline void answerCaseChange(Context& ctx, const store::CaseChangeResult& res, const CaseChangeReplies& replies) {
    auto fail = [&](const ChangeText& t) {
        ctx.fail(500, t.withError ? std::string(t.text) + res.error : std::string(t.text));
    };
    switch (res.step) {
        case store::CaseChangeStep::Begin:
            return ctx.fail(500, "เริ่ม Transaction ไม่ได้");
        case store::CaseChangeStep::Update:
            return fail(replies.update);
        case store::CaseChangeStep::NotFound:
            return ctx.fail(replies.notFound);
        case store::CaseChangeStep::Close:
            return fail(replies.close);
        case store::CaseChangeStep::Follow:
            return fail(replies.follow);
        case store::CaseChangeStep::Entry:
            return fail(replies.entry);
        case store::CaseChangeStep::Commit:
            return ctx.fail(500, "commit ไม่สำเร็จ");
        case store::CaseChangeStep::Done:
        case store::CaseChangeStep::Refused:
            break;
    }
}

}  // namespace pawlert
