#pragma once
// multipart/form-data reading with a memory bound: file content is kept in memory while
// the form's total stays within the limit, and spilled to temporary files beyond it.
// Temporary files are removed when the form is destroyed.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace pawlert {

inline constexpr std::size_t MiB = 1024 * 1024;

// A file part opened for reading. Opening comes first, so a part that cannot be read (a
// spilled part whose temporary file cannot be opened) is told apart from a failure to write
// its content somewhere.
class PartReader {
public:
    PartReader() = default;
    ~PartReader();
    PartReader(PartReader&& other) noexcept;
    PartReader& operator=(PartReader&& other) noexcept;
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    // Copies the content to an open file descriptor (once: a spilled part is read from where
    // the last copy stopped). Returns "" or the error text.
    std::string copyTo(int fd);

private:
    friend class FilePart;
    std::string_view mem_;
    int fd_ = -1;
};

class FilePart {
public:
    FilePart() = default;
    ~FilePart();
    FilePart(FilePart&&) noexcept;
    FilePart& operator=(FilePart&&) noexcept;
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    std::string field;        // form field name
    std::string filename;     // as sent by the client (base name only)
    std::string contentType;  // the part's Content-Type header, "" when absent

    std::size_t size() const { return size_; }
    bool spilled() const { return !tempPath_.empty(); }
    // Whole content (reads a spilled part back).
    std::string bytes() const;
    // Copies the content to an open file descriptor. Returns "" or the error text.
    std::string copyTo(int fd) const;
    // Opens the content for reading. Returns "" or the error text.
    std::string open(PartReader& out) const;
    // Whether the content can be read: "" or the error of opening a spilled part's file
    // (in-memory parts always can).
    std::string readError() const;

private:
    friend class MultipartParser;
    std::string mem_;
    std::string tempPath_;
    std::size_t size_ = 0;
};

class MultipartForm {
public:
    // Form fields (non-file parts) in order of appearance.
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<FilePart> files;

    // The first file part with this field name, or nullptr.
    const FilePart* file(std::string_view name) const;
    // The first form field value with this name; "" when absent.
    std::string formValue(std::string_view name) const;
    bool hasFormValue(std::string_view name) const;
};

// Parses the request's multipart body. memoryLimit bounds the bytes of file content kept in
// memory (in-memory files also count toward the fields' allowance of memoryLimit + 10 MiB);
// it does not bound the upload's size.
// Returns "" or an error text such as "request Content-Type isn't multipart/form-data".
std::string parseMultipart(const Request& r, std::size_t memoryLimit, MultipartForm& out);

// A form value as handlers read it: the URL query wins, then the multipart fields.
std::string formValue(const Request& r, const MultipartForm& form, std::string_view key);

// The error text for a missing file part.
inline constexpr std::string_view kNoSuchFile = "http: no such file";

}  // namespace pawlert
