#pragma once
// Storing uploaded files under ./uploads. Files are known to clients only by their URL
// path "/uploads/<path relative to ./uploads>".
#include <string>
#include <string_view>

#include "core/multipart.hpp"

namespace pawlert {

inline constexpr std::string_view kUploadsDir = "uploads";

// Makes sure the directory and its missing parents exist (mode 0755). Returns "" or the error.
std::string ensureDir(const std::string& dir);

// A file being written: created with mode 0666 (before the umask), closed on destruction.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates (or truncates) the file for reading and writing. Returns "" or the error.
    std::string create(const std::string& path);
    // Creates the file only when no file of that name exists. Returns "" or the error;
    // existed is set when the name was taken.
    std::string createExclusive(const std::string& path, bool& existed);
    int fd() const { return fd_; }
    // Closes the file, reporting a failed close (a write the kernel could not complete).
    std::string close();

private:
    int fd_ = -1;
};

// The error text of a failed system call on a path, e.g. "open uploads/x.jpg: permission denied".
std::string pathError(std::string_view op, const std::string& path, int err);

}  // namespace pawlert
