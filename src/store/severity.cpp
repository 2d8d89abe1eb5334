/*
 * Maps client severity text to a stored level by trimming and lower-casing it, then scanning one
 * word table. The two public readings differ only in two ways: whether entries marked intake-only
 * count, and what an unknown word becomes.
 */
#include "store/severity.hpp"

#include "core/text.hpp"

namespace pawlert::store {
namespace {

struct Word {
    std::string_view word, level;
    bool intakeOnly = false;
};

constexpr Word kWords[] = {
    {"low", "low"},           {"normal", "low"},         {"ต่ำ", "low"},
    {"ปกติ", "low"},           {"เล็กน้อย", "low", true},   {"medium", "medium"},
    {"moderate", "medium"},   {"ปานกลาง", "medium"},     {"high", "high"},
    {"severe", "high"},       {"urgent", "high"},        {"สูง", "high"},
    {"ด่วน", "high"},          {"รุนแรง", "high"},         {"เร่งด่วน", "high"},
    {"critical", "critical"}, {"emergency", "critical"}, {"วิกฤต", "critical"},
    {"ด่วนมาก", "critical"},   {"เร่งด่วนมาก", "critical"},
};

// Returns the first entry whose word equals key exactly. An entry flagged intakeOnly matches only
// when intake is true.
const Word* find(const std::string& key, bool intake) {
    for (const Word& w : kWords)
        if (w.word == key && (intake || !w.intakeOnly)) return &w;
    return nullptr;
}

}  // namespace

std::string normalizeEmergencySeverity(std::string_view text) {
    const Word* w = find(trimLower(text), true);
    return std::string(w ? w->level : "medium");
}

std::string normalizeVolunteerSeverity(std::string_view text) {
    std::string key = trimLower(text);
    const Word* w = find(key, false);
    // An unknown word is returned in its trimmed, lower-cased form rather than as a default level.
    return w ? std::string(w->level) : key;
}

}  // namespace pawlert::store
