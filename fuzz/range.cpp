// The Range header parser. Input: the file size in decimal on the first line, the header
// value after it. Every range it accepts lies inside the file and is not empty.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::int64_t fileSize = 0;
    auto [end, ec] = std::from_chars(in.data(), in.data() + nl, fileSize);
    if (ec != std::errc() || end != in.data() + nl || fileSize < 0) return 0;
    std::string_view header = in.substr(nl + 1);

    std::vector<pawlert::ByteRange> ranges;
    const pawlert::RangeParse result = pawlert::parseRanges(header, fileSize, ranges);
    if (result == pawlert::RangeParse::noOverlap) FUZZ_CHECK(ranges.empty());
    if (result != pawlert::RangeParse::ok) return 0;
    if (header.empty()) FUZZ_CHECK(ranges.empty());
    for (const pawlert::ByteRange& r : ranges) {
        FUZZ_CHECK(r.start >= 0 && r.length > 0);
        FUZZ_CHECK(r.start < fileSize && r.length <= fileSize - r.start);
    }
    return 0;
}
