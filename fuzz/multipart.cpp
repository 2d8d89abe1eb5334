// The multipart/form-data reader. Input: "<memory limit> <Content-Type>" on the first line,
// the body after it. A form that parses has file parts whose content reads back whole,
// and keeps no more file bytes in memory than the limit; a failure leaves the form empty.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string_view line = in.substr(0, nl);
    std::size_t limit = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), limit);
    if (ec != std::errc() || end == line.data() + line.size() || *end != ' ' || limit > 64 * pawlert::MiB) return 0;

    pawlert::Request req;
    req.method = "POST";
    req.headers.push_back({"Content-Type", std::string(line.substr(std::size_t(end - line.data()) + 1))});
    req.body = pawlert::Body::fromString(std::string(in.substr(nl + 1)));

    pawlert::MultipartForm form;
    const std::string err = pawlert::parseMultipart(req, limit, form);
    if (!err.empty()) {
        FUZZ_CHECK(form.values.empty() && form.files.empty());
        return 0;
    }
    std::size_t inMemory = 0, total = 0;
    for (const pawlert::FilePart& part : form.files) {
        FUZZ_CHECK(!part.field.empty() && !part.filename.empty());
        FUZZ_CHECK(part.readError().empty());
        FUZZ_CHECK(part.bytes().size() == part.size());
        if (!part.spilled()) inMemory += part.size();
        total += part.size();
    }
    FUZZ_CHECK(inMemory <= limit);
    FUZZ_CHECK(total <= req.body.size());
    for (const auto& [name, value] : form.values) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(form.hasFormValue(name));
    }
    return 0;
}
