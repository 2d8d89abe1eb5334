#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace pawlert::log {
namespace {

std::mutex writeMutex;

constexpr std::size_t kMaxLineBytes = 8192;

void writeAll(int fd, std::string_view text) {
    std::lock_guard lock(writeMutex);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing console
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeLines(int fd, std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        appendSafe(text, line);
        text.push_back('\n');
    }
    writeAll(fd, text);
}

std::string timestamped(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string text(prefix, n);
    appendSafe(text, line);
    text.push_back('\n');
    return text;
}

}  // namespace

void appendSafe(std::string& out, std::string_view line) {
    std::size_t cut = 0;
    if (line.size() > kMaxLineBytes) {
        std::size_t keep = kMaxLineBytes;
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;  // whole characters
        cut = line.size() - keep;
        line = line.substr(0, keep);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool c1 = c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0 &&
                        static_cast<unsigned char>(line[i + 1]) >= 0x80;
        if ((c >= 0x20 && c != 0x7F && !c1) || c == '\t') continue;
        if (c == '\n' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) continue;
        out.append(line, start, i - start);
        if (c == '\n')
            out.append("\\n");
        else if (c == '\r')
            out.append("\\r");
        else if (c1)
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(line[++i]));
        else
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        start = i + 1;
    }
    out.append(line, start);
    if (cut > 0) fmt::format_to(std::back_inserter(out), "…[{} bytes cut]", cut);
}

void startup(std::string_view line) { writeAll(STDERR_FILENO, timestamped(line)); }
void startup(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) text += timestamped(line);
    writeAll(STDERR_FILENO, text);
}

void fatal(std::string_view line) {
    startup(line);
    std::_Exit(1);
}

void out(std::string_view line) { writeLines(STDOUT_FILENO, {line}); }
void out(std::initializer_list<std::string_view> lines) { writeLines(STDOUT_FILENO, lines); }
void err(std::string_view line) { writeLines(STDERR_FILENO, {line}); }
void err(std::initializer_list<std::string_view> lines) { writeLines(STDERR_FILENO, lines); }

}  // namespace pawlert::log
