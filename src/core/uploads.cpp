/*
 * Keeps the process-wide uploads directory setting, creates a directory along with its missing
 * parents, and wraps one raw file descriptor for a file being written. The directory string lives
 * in a function-local static, and both setUploadsDir and uploadsDir reach it through
 * uploadsDirSetting. The OutputFile create calls open the descriptor, and close or the destructor
 * releases it. Every failure comes back as text built by pathError, never as an exception.
 */
#include "core/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace pawlert {
namespace {

// The static is constructed on first use, so it is ready even when reached from another static
// initialiser.
std::string& uploadsDirSetting() {
    static std::string dir = "uploads";
    return dir;
}

}  // namespace

void setUploadsDir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    uploadsDirSetting() = dir.empty() ? "uploads" : std::move(dir);
}

const std::string& uploadsDir() { return uploadsDirSetting(); }

std::string pathError(std::string_view op, const std::string& path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    std::string reason = std::strerror(err);
    // strerror texts may start with a capital letter, so the first one is lowered to fit "op path:
    // reason". For example, "Permission denied" becomes "permission denied".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return text + reason;
}

std::string ensureDir(const std::string& dir) {
    struct stat st {};
    // An existing path is accepted only if it is a directory; anything else reports ENOTDIR
    // without calling mkdir.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", dir, ENOTDIR);
    }
    // Create each missing component in turn.
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", part, errno);
        if (pos == std::string::npos) break;
    }
    return {};
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OutputFile::close() {
    // fd_ is cleared before closing, so the destructor never closes the same descriptor a second
    // time, even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::strerror(errno);
    return {};
}

std::string OutputFile::create(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return pathError("open", path, errno);
    return {};
}

std::string OutputFile::createExclusive(const std::string& path, bool& existed) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    existed = fd_ < 0 && errno == EEXIST;
    if (fd_ < 0) return pathError("open", path, errno);
    return {};
}

std::string OutputFile::createHidden(const std::string& dir, std::string& path) {
    // Each thread has its own generator, seeded once, so drawing names takes no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        path = fmt::format("{}/.tmp-{:016x}", dir, random());
        bool existed = false;
        std::string err = createExclusive(path, existed);
        // Only a name collision tries again with a fresh name; success or any other error ends the
        // loop.
        if (!existed) return err;
    }
}

}  // namespace pawlert
