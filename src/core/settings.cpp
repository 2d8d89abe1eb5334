#include "core/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/text.hpp"

namespace pawlert::settings {
namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The value part of a NAME=value line: quotes removed ("..." with \n and \" escapes,
// '...' taken literally); an unquoted value ends at " #".
std::string parseValue(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && v.front() == '\'') {
        auto end = v.find('\'', 1);
        if (end != std::string_view::npos) return std::string(v.substr(1, end - 1));
    }
    if (v.size() >= 2 && v.front() == '"') {
        std::string out;
        for (std::size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
                continue;
            }
            out.push_back(c);
        }
        return std::string(v);  // unterminated quote: keep the text as written
    }
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
    return std::string(v);
}

}  // namespace

bool loadDotEnv(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    // A name given twice takes its last value; a variable already in the environment
    // keeps its own value.
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.starts_with("export ")) l = trim(l.substr(7));
        auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim(l.substr(0, eq)));
        if (name.empty()) continue;
        values[name] = parseValue(l.substr(eq + 1));
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
    return !in.bad();
}

std::string get(const char* name, std::string_view def) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

long getPositive(const char* name, long def) {
    std::string v = get(name);
    long n = 0;
    if (!parseWhole(v, n) || n <= 0) return def;
    return n;
}

}  // namespace pawlert::settings
