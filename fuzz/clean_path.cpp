// cleanPath: any bytes in; the result is rooted, has no empty, "." or ".." segments, and
// cleaning it again changes nothing (so a redirect to it never redirects again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string clean = pawlert::cleanPath(path);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/');
    FUZZ_CHECK(pawlert::cleanPath(clean) == clean);
    std::string_view rest = std::string_view(clean).substr(1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // the kept trailing slash
    while (!rest.empty()) {
        std::string_view seg = rest.substr(0, rest.find('/'));
        FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
        rest.remove_prefix(std::min(rest.size(), seg.size() + 1));
    }
    return 0;
}
