#pragma once
// Storing uploaded files in the uploads directory (UPLOADS_DIR, ./uploads by default).
// Files are known to clients only by their URL path "/uploads/<path relative to it>".
#include <string>
#include <string_view>

#include "core/multipart.hpp"

namespace pawlert {

// The uploads directory, "uploads" (relative to the working directory) unless set. Set once
// at start-up, before any request; a trailing slash is dropped and an empty value means the
// default.
void setUploadsDir(std::string dir);
const std::string& uploadsDir();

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
    // Creates a new file with a hidden random name (".tmp-" and 16 hex digits) in dir, which
    // the file server never serves, and sets path to it. Returns "" or the error.
    std::string createHidden(const std::string& dir, std::string& path);
    int fd() const { return fd_; }
    // Closes the file, reporting a failed close (a write the kernel could not complete).
    std::string close();

private:
    int fd_ = -1;
};

// The error text of a failed system call on a path, e.g. "open uploads/x.jpg: permission denied".
std::string pathError(std::string_view op, const std::string& path, int err);

}  // namespace pawlert
