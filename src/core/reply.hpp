#pragma once
// Writing replies: JSON successes and plain-text failures.
#include <string_view>

#include "core/http.hpp"
#include "core/json_value.hpp"
// Handlers reach the text helpers through this header too.
#include "core/text.hpp"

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

}  // namespace pawlert
