// Case codes and severity words: the texts people see for a case.
#include <gtest/gtest.h>

#include "store/codes.hpp"
#include "store/severity.hpp"

namespace {

using namespace pawlert::store;

// The deceased code pads the id with zeros to four digits (42 gives BR-0042) but keeps longer ids
// whole (12345 gives BR-12345); the history and emergency fallback codes add no padding.
TEST(CaseCodes, DeceasedCodesArePaddedButNeverCut) {
    struct Case {
        std::int64_t id;
        const char* code;
    };
    for (const Case& c : {Case{1, "BR-0001"}, Case{42, "BR-0042"}, Case{9999, "BR-9999"}, Case{12345, "BR-12345"},
                          Case{2147483647, "BR-2147483647"}}) {
        EXPECT_EQ(deceasedCaseCode(c.id), c.code);
    }
    EXPECT_EQ(deceasedHistoryCode(7), "DEC-7");
    EXPECT_EQ(emergencyCaseCode(std::nullopt, 12), "SOS-12");
    // A stored emergency code is returned as it is; the id is used only when none is stored.
    EXPECT_EQ(emergencyCaseCode("SOS-20261215-0003", 12), "SOS-20261215-0003");
}

TEST(Severity, IntakeAndListsReadTheSameTableDifferently) {
    struct Case {
        const char* input;
        const char* intake;
        const char* list;
    };
    // Both readings trim and lowercase known words, but intake turns an unknown or empty word into
    // "medium", while the list keeps it lowercased ("Whatever" gives "whatever") or empty.
    const Case cases[] = {
        {"  HIGH ", "high", "high"},      {"ด่วนมาก", "critical", "critical"}, {"Normal", "low", "low"},
        {"เล็กน้อย", "low", "เล็กน้อย"},      {"Whatever", "medium", "whatever"}, {"", "medium", ""},
        {"moderate", "medium", "medium"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizeEmergencySeverity(c.input), c.intake);
        EXPECT_EQ(normalizeVolunteerSeverity(c.input), c.list);
    }
}

}  // namespace
