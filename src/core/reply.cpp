#include "core/reply.hpp"

#include <charconv>

namespace pawlert {

void writeJSON(Response& w, const json::Value& v, int status, std::string_view contentType) {
    w.set("Content-Type", std::string(contentType));
    w.status = status;
    w.body.clear();
    json::write(w.body, v);
    w.body.push_back('\n');
}

void writeJSONFailure(Response& w, int status, std::string_view message) {
    writeJSON(w, json::Map{{"message", message}, {"success", false}}, status);
}

void writeError(Response& w, int status, std::string_view message) {
    w.remove("Content-Length");
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body.assign(message);
    w.body.push_back('\n');
}

bool allowMethod(Response& w, const Request& r, std::initializer_list<std::string_view> methods) {
    for (auto m : methods)
        if (r.method == m) return true;
    writeError(w, 405, "Method not allowed");
    return false;
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string trimLower(std::string_view s) {
    std::string out(trimSpace(s));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string parseInt(std::string_view text, std::int64_t& out) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    std::string quoted = "\"" + std::string(text) + "\"";
    if (digits.empty() || p != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return "parsing " + quoted + ": invalid syntax";
    constexpr std::uint64_t maxPositive = std::uint64_t(INT64_MAX);
    if (ec == std::errc::result_out_of_range || magnitude > maxPositive + (negative ? 1 : 0))
        return "parsing " + quoted + ": value out of range";
    out = negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
    return {};
}

}  // namespace pawlert
