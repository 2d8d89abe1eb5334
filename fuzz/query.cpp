// The query string parser: what it reads, written back with every byte escaped the
// plain way, reads back the same; a request's query accessors agree with the list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/http.hpp"

namespace {

// Writes each byte of s as libFuzzer-neutral query text: letters, digits and "-_.~" stay as they
// are, a space becomes '+', and every other byte becomes '%' and two uppercase hex digits of its
// high and low nibble, e.g. '&' (0x26) becomes "%26", so no key or value can split a pair.
void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto params = pawlert::parseQuery(raw);

    std::string again;
    for (const auto& [key, value] : params) {
        if (!again.empty()) again.push_back('&');
        appendEscaped(again, key);
        again.push_back('=');
        appendEscaped(again, value);
    }
    // The round trip holds only if parseQuery decodes '+' and every %XX back, keeping pair order
    // and duplicate keys.
    const auto reread = pawlert::parseQuery(again);
    FUZZ_CHECK(reread == params);

    pawlert::Request req;
    req.rawQuery.assign(raw);
    FUZZ_CHECK(req.queryParams() == params);
    for (const auto& [key, value] : params) {
        FUZZ_CHECK(req.hasQuery(key));
        // The expected value is that of the first pair with the key, e.g. "a=1&a=2" must give "1".
        std::string first;
        for (const auto& p : params)
            if (p.first == key) {
                first = p.second;
                break;
            }
        FUZZ_CHECK(req.query(key) == first);
    }
    return 0;
}
