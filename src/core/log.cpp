#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace pawlert::log {
namespace {

std::mutex writeMutex;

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
        text.append(line);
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
    text.append(line);
    text.push_back('\n');
    return text;
}

}  // namespace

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
