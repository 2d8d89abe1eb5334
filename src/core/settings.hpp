#pragma once
// Configuration from the environment, optionally completed by a .env file.
#include <string>
#include <string_view>

namespace pawlert::settings {

// Applies NAME=value lines of the file to the environment for names that are not set
// yet; when the file names a variable twice, its last line counts. Returns false when the file cannot be read (it usually just does not exist).
bool loadDotEnv(const std::string& path = ".env");

// The variable's value, or def when it is unset or empty.
std::string get(const char* name, std::string_view def = "");
// A positive integer setting; def when unset, empty or not a positive integer.
long getPositive(const char* name, long def);

}  // namespace pawlert::settings
