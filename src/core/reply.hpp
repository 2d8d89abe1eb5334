#pragma once
// Writing replies: JSON successes and plain-text failures.
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"

namespace pawlert {

inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// A JSON reply: Content-Type, status, the JSON text and a trailing newline.
void writeJSON(Response& w, const json::Value& v, int status = 200, std::string_view contentType = kJsonUtf8);

// A JSON failure: the object {"message": message, "success": false} with the status.
void writeJSONFailure(Response& w, int status, std::string_view message);

// A plain-text failure: drops Content-Length, sets the text content type and nosniff,
// the status, and the message with a trailing newline.
void writeError(Response& w, int status, std::string_view message);

// True when the method is one of the allowed; otherwise answers 405 "Method not allowed".
bool allowMethod(Response& w, const Request& r, std::initializer_list<std::string_view> methods);

// The text without surrounding white space: every character of Unicode's White_Space set
// (ASCII space and tab to carriage return, no-break space U+00A0, ideographic space U+3000,
// the spaces U+2000 to U+200A, line and paragraph separators, and the rest).
std::string_view trimSpace(std::string_view s);
// The text trimmed and with ASCII letters lower-cased (other bytes, such as Thai, unchanged).
std::string trimLower(std::string_view s);

// Parses a decimal integer (optional sign, digits only) into a 64-bit value.
// Returns "" or the error text.
std::string parseInt(std::string_view text, std::int64_t& out);

}  // namespace pawlert
