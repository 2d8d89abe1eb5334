// The request-body decoder, into a record with a field of every kind. When a body
// decodes, the record written back as JSON decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/json.hpp"

namespace {

using namespace pawlert;

struct Sample {
    std::string text;
    int count = 0;
    std::int64_t id = 0;
    double amount = 0;
    bool flag = false;
    std::optional<double> latitude;
    std::optional<std::string> note;
    std::string kind;  // matched by "\u212aind" (Kelvin sign) as well
    static constexpr std::string_view jsonName = "Sample";

    json::Fields jsonFields() {
        return {{"text", &text}, {"count", &count},       {"id", &id},     {"amount", &amount},
                {"flag", &flag}, {"latitude", &latitude}, {"note", &note}, {"kind", &kind}};
    }
    bool operator==(const Sample&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Sample first;
    if (!json::decodeInto(text, first).empty()) return 0;

    json::Record written{{"text", first.text},     {"count", first.count}, {"id", first.id},
                         {"amount", first.amount}, {"flag", first.flag},   {"latitude", first.latitude},
                         {"note", first.note},     {"kind", first.kind}};
    const std::string again = json::toText(written);
    Sample second;
    const std::string err = json::decodeInto(again, second);
    if (!err.empty()) {
        std::fprintf(stderr, "re-encoded %s: %s\n", again.c_str(), err.c_str());
        FUZZ_CHECK(err.empty());
    }
    FUZZ_CHECK(second == first);
    return 0;
}
