/*
 * Parses a multipart/form-data request body into a MultipartForm of text values and file parts,
 * keeping memory use within a caller's limit. parseMultipart() checks the Content-Type and its
 * boundary, then MultipartParser reads the body through Input, which buffers Body::Reader about
 * one chunk at a time. For each part, nextPart() moves to a delimiter line, readHeaders() collects
 * the headers, and readBody() streams content to a sink until scan() finds the next delimiter.
 * Text values and small files stay in memory; file content beyond the budget goes to a temporary
 * file that its FilePart unlinks when destroyed.
 */
#include "core/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/uploads.hpp"

namespace pawlert {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 10 * 1024;  // header block of one part; also any line
constexpr int kMaxParts = 1000;
constexpr std::int64_t kPartOverhead = 200;  // bookkeeping charged to the memory budget per part
constexpr const char* kTooLarge = "multipart: message too large";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    // Printable ASCII without space and the special characters, so "form-data" is one token and
    // "multipart/form-data" is two tokens joined by '/'.
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view v) {
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    return v;
}

std::string_view trim(std::string_view v) {
    v = trimLeft(v);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
}

std::string lower(std::string_view v) {
    std::string s(v);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string_view consumeToken(std::string_view& v) {
    std::size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) ++n;
    std::string_view token = v.substr(0, n);
    v.remove_prefix(n);
    return token;
}

// A token or a quoted string. A backslash escapes only the special characters, so a
// Windows path sent unescaped ("C:\dir\a.jpg") keeps its backslashes.
std::optional<std::string> consumeValue(std::string_view& v) {
    if (v.empty()) return std::nullopt;
    if (v.front() != '"') {
        std::string_view token = consumeToken(v);
        // A bare value needs at least one token character. A quoted "" yields an empty string
        // instead.
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
            v.remove_prefix(i + 1);
            return out;
        }
        // "a\"b" yields a"b, and "C:\\x" yields C:\x because the backslash is itself special.
        // "C:\dir" keeps its backslash because d is not special. A CR or LF inside the quotes
        // rejects the value.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1]))
            c = v[++i];
        else if (c == '\r' || c == '\n')
            return std::nullopt;
        out += c;
    }
    return std::nullopt;  // no closing quote
}

struct MediaType {
    std::string type;                                         // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case

    const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

// Parses "type/subtype; name=value; ..." (also a Content-Disposition such as "form-data; ...").
bool parseMediaType(std::string_view v, MediaType& out) {
    std::string_view base = v.substr(0, v.find(';'));
    // The type is everything before the first ';', trimmed and lower-cased. It must be one token
    // or token/token: "Multipart/Form-Data" becomes multipart/form-data, while "a/b/c" or an empty
    // value is refused.
    out.type = lower(trim(base));
    std::string_view t = out.type;
    if (consumeToken(t).empty()) return false;
    if (!t.empty()) {
        if (t.front() != '/') return false;
        t.remove_prefix(1);
        if (consumeToken(t).empty() || !t.empty()) return false;
    }
    v.remove_prefix(base.size());
    while (!(v = trimLeft(v)).empty()) {
        if (v.front() != ';') return false;
        std::string_view rest = trimLeft(v.substr(1));
        std::string name = lower(consumeToken(rest));
        // So "form-data; name=a;" parses, while "form-data; ;name=a" is refused.
        if (name.empty()) return trim(v) == ";";  // a trailing ';' is tolerated
        rest = trimLeft(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest = trimLeft(rest.substr(1));
        std::optional<std::string> value = consumeValue(rest);
        if (!value) return false;
        // A parameter repeated with the same value is kept once. Repeated with a different value,
        // it makes the whole header fail.
        if (const std::string* seen = out.param(name)) {
            if (*seen != *value) return false;  // conflicting duplicate
        } else {
            out.params.emplace_back(std::move(name), std::move(*value));
        }
        v = rest;
    }
    return true;
}

// The last path element, as clients may send a full path as the file name.
std::string baseName(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Only '/' separates path elements. "dir/sub/a.jpg" gives a.jpg, "dir/" gives dir, and a name
    // of only slashes gives "/"; backslashes stay in the name.
    if (p.empty()) return "/";
    std::size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view headerValue(const std::vector<Header>& headers, std::string_view name) {
    const Header* h = findHeader(headers, name);
    return h ? std::string_view(h->value) : std::string_view{};
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Buffered sequential access to the body, holding about one chunk at a time.
class Input {
public:
    explicit Input(const Body& body) : reader_(body) {}

    std::string_view data() const { return std::string_view(buf_).substr(pos_); }
    bool atEnd() const { return eof_; }
    void consume(std::size_t n) { pos_ += n; }

    // Buffers at least n unread bytes unless the body ends first. False on a read error.
    bool fill(std::size_t n) {
        // Dropping the consumed prefix first keeps the buffer below n plus one chunk.
        buf_.erase(0, pos_);
        pos_ = 0;
        while (buf_.size() < n && !eof_) {
            std::size_t old = buf_.size();
            buf_.resize(old + kChunk);
            long got = reader_.read(buf_.data() + old, kChunk);
            buf_.resize(old + static_cast<std::size_t>(std::max(got, 0L)));
            if (got < 0) {
                error = std::string("multipart: read: ") + std::strerror(errno);
                return false;
            }
            // A read of zero bytes marks the end of the body. After it, fill() returns true
            // without reading.
            eof_ = got == 0;
        }
        return true;
    }

    // Reads through the next '\n'; at the end of the body, whatever is left with ended set.
    bool readLine(std::string& line, bool& ended) {
        // scanned skips text already searched for '\n' before the last fill. A line, including its
        // break, may be at most kMaxHeaderBytes long; a longer one fails with kTooLarge. At the
        // end of the body, line holds the rest, possibly empty, and ended is set.
        std::size_t scanned = 0;
        for (;;) {
            std::string_view d = data();
            std::size_t nl = d.find('\n', scanned);
            if (nl != std::string_view::npos || eof_) {
                std::size_t n = nl == std::string_view::npos ? d.size() : nl + 1;
                if (n > kMaxHeaderBytes) break;
                line.assign(d.substr(0, n));
                consume(n);
                ended = nl == std::string_view::npos;
                return true;
            }
            if (d.size() > kMaxHeaderBytes) break;
            scanned = d.size();
            // Asks for one byte more than is buffered, so each round reads more unless the body
            // has ended.
            if (!fill(d.size() + 1)) return false;
        }
        error = kTooLarge;
        return false;
    }

    std::string error;

private:
    Body::Reader reader_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

class MultipartParser {
public:
    // In-memory file content may use memoryLimit bytes. Everything kept, including names, header
    // bytes and text values, may use 10 MiB more.
    MultipartParser(const Body& body, const std::string& boundary, std::size_t memoryLimit)
        : in_(body),
          nl_("\r\n"),
          dashBoundary_("--" + boundary),
          fileBudget_(static_cast<std::int64_t>(memoryLimit)),
          budget_(static_cast<std::int64_t>(memoryLimit) + 10 * static_cast<std::int64_t>(MiB)) {}

    std::string run(MultipartForm& form) {
        for (int parts = 0;; ++parts) {
            bool done = false;
            // parts counts the parts read so far. The check after nextPart() lets exactly
            // kMaxParts parts through and fails only when one more begins; a final delimiter after
            // them still ends cleanly.
            if (!nextPart(parts, done)) return error();
            if (done) return "";
            if (parts == kMaxParts) return kTooLarge;
            if (!readPart(form)) return error();
        }
    }

private:
    enum class Scan { More, End, Truncated };

    std::string error() const { return err_.empty() ? in_.error : err_; }
    std::string nlDashBoundary() const { return nl_ + dashBoundary_; }

    // "--boundary" then only spaces/tabs and the line break. Before the first part a bare
    // "\n" switches the reader to LF line breaks.
    bool isDelimiterLine(std::string_view line, int partsRead) {
        if (!startsWith(line, dashBoundary_)) return false;
        std::string_view rest = line.substr(dashBoundary_.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The switch is permanent: afterwards the blank line, the final line and the delimiter
        // searched in bodies all use "\n". Spaces and tabs before the break are allowed.
        if (partsRead == 0 && rest == "\n") nl_ = "\n";
        return rest == nl_;
    }

    bool isFinalLine(std::string_view line) const {
        std::string dashDash = dashBoundary_ + "--";
        if (!startsWith(line, dashDash)) return false;
        std::string_view rest = line.substr(dashDash.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The closing line may also end the body with no line break.
        return rest.empty() || rest == nl_;
    }

    // Moves to the next part's headers, or sets done at the closing delimiter.
    bool nextPart(int partsRead, bool& done) {
        bool expectNewPart = false;
        std::string line;
        for (;;) {
            bool ended = false;
            if (!in_.readLine(line, ended)) return false;
            if (ended && isFinalLine(line)) return done = true;
            if (ended) return fail("multipart: NextPart: EOF");
            if (isDelimiterLine(line, partsRead)) return true;
            if (isFinalLine(line)) return done = true;
            // A part's body stops before the line break that precedes its delimiter. So after the
            // first part, that break arrives here as a line of its own and must be followed by a
            // delimiter line. Before the first part, any line is preamble. After the final line,
            // the rest of the body is left unread.
            if (expectNewPart) return fail("multipart: expecting a new Part");
            if (partsRead == 0) continue;  // preamble
            if (line == nl_) {
                expectNewPart = true;
                continue;
            }
            return fail("multipart: unexpected line in Next()");
        }
    }

    bool readHeaders(std::vector<Header>& headers, std::size_t& bytes) {
        std::string line;
        // bytes counts every header line, including the blank line and line breaks. Lines may end
        // in "\r\n" or "\n".
        for (bytes = 0;;) {
            bool ended = false;
            if (!in_.readLine(line, ended)) return false;
            if (ended) return fail("unexpected EOF");
            bytes += line.size();
            if (bytes > kMaxHeaderBytes) return fail(kTooLarge);
            std::string_view l = line;
            l.remove_suffix(1);  // "\n", and "\r" before it
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.empty()) return true;
            if (l.front() == ' ' || l.front() == '\t') {  // folded continuation of the previous header
                if (headers.empty()) return fail("malformed MIME header initial line");
                headers.back().value += ' ';
                headers.back().value += trim(l);
                continue;
            }
            std::size_t colon = l.find(':');
            if (colon == std::string_view::npos) return fail("malformed MIME header line");
            std::string_view name = l.substr(0, colon);
            if (!std::all_of(name.begin(), name.end(), isTokenChar)) return fail("malformed MIME header line");
            // A line with an empty name, one that starts with ':', is skipped.
            if (!name.empty()) headers.push_back({std::string(name), std::string(trim(l.substr(colon + 1)))});
        }
    }

    // Finds where the part's body ends in buf: at "\r\n--boundary" (or "--boundary" right at
    // the start) followed by white space, a line break or "--". n bytes of buf are content.
    std::pair<std::size_t, Scan> scan(std::string_view buf, std::size_t total, bool atEnd) const {
        // Returns 1 when the delimiter ends a part: it is followed by space, tab, CR, LF, "--" or
        // the end of the body. Returns 0 when more data is needed to tell, and -1 when the match
        // is only content, such as "--boundaryX".
        auto matchAfter = [&](std::string_view b, std::size_t prefix) -> int {
            if (b.size() == prefix) return atEnd ? 1 : 0;
            char c = b[prefix];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
            if (c == '-') {
                if (b.size() == prefix + 1) return atEnd ? -1 : 0;
                if (b[prefix + 1] == '-') return 1;
            }
            return -1;
        };
        const Scan notFound = atEnd ? Scan::Truncated : Scan::More;
        if (total == 0) {
            if (startsWith(buf, dashBoundary_)) {
                switch (matchAfter(buf, dashBoundary_.size())) {
                    case -1:
                        // A false match is passed on as content through its end, so the next scan
                        // starts after it instead of finding it again.
                        return {dashBoundary_.size(), Scan::More};
                    case 0:
                        return {0, Scan::More};
                    default:
                        return {0, Scan::End};
                }
            }
            // A buffer that is still a prefix of "--boundary", including the empty buffer, waits
            // for more data, or is truncated at the end of the body.
            if (startsWith(dashBoundary_, buf)) return {0, notFound};
        }
        const std::string delim = nlDashBoundary();
        if (std::size_t i = buf.find(delim); i != std::string_view::npos) {
            switch (matchAfter(buf.substr(i), delim.size())) {
                case -1:
                    return {i + delim.size(), Scan::More};
                case 0:
                    // The bytes before the delimiter are content. Whether the delimiter is real is
                    // decided after the next fill.
                    return {i, Scan::More};
                default:
                    return {i, Scan::End};
            }
        }
        if (startsWith(delim, buf)) return {0, notFound};
        // A tail that could still become the delimiter waits for more data.
        std::size_t i = buf.rfind(delim.front());
        if (i != std::string_view::npos && startsWith(delim, buf.substr(i))) return {i, Scan::More};
        // With no delimiter and no possible start of one, all of buf is content. At the end of the
        // body that content still reaches the sink before the part fails as truncated.
        return {buf.size(), notFound};
    }

    // Streams the part's body to sink(std::string_view) -> bool, stopping before the delimiter.
    template <class Sink>
    bool readBody(Sink&& sink) {
        // total is the number of content bytes already given to the sink. Only while it is zero
        // may the delimiter lack a leading line break.
        for (std::size_t total = 0;;) {
            std::string_view d = in_.data();
            auto [n, state] = scan(d, total, in_.atEnd());
            if (n > 0) {
                if (!sink(d.substr(0, n))) return false;
                in_.consume(n);
                total += n;
            }
            if (state == Scan::End) return true;
            if (state == Scan::Truncated) return fail("unexpected EOF");
            // More data is read only when nothing was consumed. After consuming, the rest of the
            // buffer is scanned again first.
            if (n == 0 && !in_.fill(d.size() + 1)) return false;
        }
    }

    bool readPart(MultipartForm& form) {
        std::vector<Header> headers;
        std::size_t headerBytes = 0;
        if (!readHeaders(headers, headerBytes)) return false;
        MediaType disposition;
        std::string name, filename;
        if (parseMediaType(headerValue(headers, "Content-Disposition"), disposition) &&
            disposition.type == "form-data") {
            if (const std::string* v = disposition.param("name")) name = *v;
            // Only the last path element is kept as filename. An empty filename= makes the part a
            // text value.
            if (const std::string* v = disposition.param("filename"); v && !v->empty()) filename = baseName(*v);
        }
        // A part without a form-data name is read through and dropped, charging nothing to the
        // budgets.
        if (name.empty()) return readBody([](std::string_view) { return true; });

        // Each kept part, text or file, costs its name, its header bytes and kPartOverhead against
        // budget_.
        budget_ -= static_cast<std::int64_t>(name.size() + headerBytes) + kPartOverhead;
        if (budget_ < 0) return fail(kTooLarge);
        if (filename.empty()) {
            std::string value;
            if (!readBody([&](std::string_view s) {
                    // The check runs as the value grows, so an oversized value fails before all of
                    // it is in memory. fail() returns false, which stops readBody().
                    if (static_cast<std::int64_t>(value.size() + s.size()) > budget_) return fail(kTooLarge);
                    value.append(s);
                    return true;
                }))
                return false;
            budget_ -= static_cast<std::int64_t>(value.size());
            form.values.emplace_back(std::move(name), std::move(value));
            return true;
        }

        FilePart part;
        part.field = std::move(name);
        part.filename = std::move(filename);
        part.contentType = headerValue(headers, "Content-Type");
        FdCloser file;
        // Content stays in memory while the form's in-memory file bytes fit the limit;
        // beyond that, the part (so far and the rest) goes to a temporary file.
        bool ok = readBody([&](std::string_view s) {
            part.size_ += s.size();
            // With a memoryLimit of 1 MiB, a first 600 KiB file stays in memory and leaves
            // fileBudget_ at 424 KiB. A second file of 500 KiB moves to a temporary file at the
            // first piece that would take it past 424 KiB.
            if (file.fd < 0 && static_cast<std::int64_t>(part.mem_.size() + s.size()) <= fileBudget_) {
                part.mem_.append(s);
                return true;
            }
            if (file.fd < 0) {
                file.fd = createTempFile("multipart-", part.tempPath_);
                if (file.fd < 0) return fail(std::string("multipart: temporary file: ") + std::strerror(errno));
                if (!write(file.fd, part.mem_)) return false;
                // Swapping with an empty string frees the memory already held, not just the
                // contents.
                std::string().swap(part.mem_);
            }
            return write(file.fd, s);
        });
        if (!ok) return false;
        if (part.spilled()) {
            // Closing here lets a close error fail the parse. exchange leaves -1, so FdCloser does
            // not close the descriptor again.
            if (::close(std::exchange(file.fd, -1)) != 0)
                return fail(std::string("multipart: temporary file: ") + std::strerror(errno));
        } else {
            // Only parts that stayed in memory are charged; spilled content costs no budget.
            fileBudget_ -= static_cast<std::int64_t>(part.size_);
            budget_ -= static_cast<std::int64_t>(part.size_);
        }
        form.files.push_back(std::move(part));
        return true;
    }

    bool write(int fd, std::string_view s) {
        std::string e = writeAll(fd, s.data(), s.size());
        return e.empty() || fail("multipart: temporary file: " + e);
    }

    bool fail(std::string message) {
        err_ = std::move(message);
        return false;
    }

    Input in_;
    std::string nl_;
    std::string dashBoundary_;
    std::int64_t fileBudget_;  // file bytes that may still be kept in memory
    std::int64_t budget_;      // all bytes that may still be kept in memory
    std::string err_;
};

// ---- FilePart ----

FilePart::~FilePart() {
    // Tying the temporary file to the FilePart means a parse that drops its parts also removes
    // their files.
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

FilePart::FilePart(FilePart&& other) noexcept
    : field(std::move(other.field)),
      filename(std::move(other.filename)),
      contentType(std::move(other.contentType)),
      mem_(std::move(other.mem_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      size_(std::exchange(other.size_, 0)) {}

FilePart& FilePart::operator=(FilePart&& other) noexcept {
    if (this != &other) {
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        field = std::move(other.field);
        filename = std::move(other.filename);
        contentType = std::move(other.contentType);
        mem_ = std::move(other.mem_);
        tempPath_ = std::exchange(other.tempPath_, {});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::string FilePart::bytes() const {
    if (!spilled()) return mem_;
    // Reads the whole temporary file into one string of size_ bytes. If the file cannot be opened
    // the result is empty; if it ends early the result is cut to what was read. readError()
    // reports whether the file opens.
    std::string out;
    FdCloser in{::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return out;
    out.resize(size_);
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(in.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string FilePart::copyTo(int fd) const {
    PartReader in;
    if (std::string err = open(in); !err.empty()) return err;
    return in.copyTo(fd);
}

std::string FilePart::open(PartReader& out) const {
    // Assigning a fresh reader closes any descriptor out still held.
    out = PartReader();
    if (!spilled()) {
        out.mem_ = mem_;
        return {};
    }
    out.fd_ = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (out.fd_ < 0) return std::strerror(errno);
    return {};
}

// ---- PartReader ----

PartReader::~PartReader() {
    if (fd_ >= 0) ::close(fd_);
}

PartReader::PartReader(PartReader&& other) noexcept
    : mem_(std::exchange(other.mem_, {})), fd_(std::exchange(other.fd_, -1)) {}

PartReader& PartReader::operator=(PartReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        mem_ = std::exchange(other.mem_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::string PartReader::copyTo(int fd) {
    if (fd_ < 0) {
        // Memory content is handed out once: exchange empties mem_, so a second copyTo() writes
        // nothing.
        std::string_view mem = std::exchange(mem_, {});
        return writeAll(fd, mem.data(), mem.size());
    }
    std::string buf(kChunk, '\0');
    // File content is copied in kChunk pieces from the descriptor's current offset to its end. An
    // empty result means success.
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        if (n == 0) return "";
        if (std::string e = writeAll(fd, buf.data(), static_cast<std::size_t>(n)); !e.empty()) return e;
    }
}

std::string FilePart::readError() const {
    if (!spilled()) return {};
    FdCloser in{::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC)};
    return in.fd < 0 ? pathError("open", tempPath_, errno) : std::string();
}

// ---- MultipartForm ----

const FilePart* MultipartForm::file(std::string_view name) const {
    // With repeated field names, the first file wins.
    for (const auto& f : files)
        if (f.field == name) return &f;
    return nullptr;
}

std::string MultipartForm::formValue(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return v;
    // A missing field and an empty one both read as an empty string; hasFormValue() tells them
    // apart.
    return {};
}

bool MultipartForm::hasFormValue(std::string_view name) const {
    return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string parseMultipart(const Request& r, std::size_t memoryLimit, MultipartForm& out) {
    MediaType ct;
    if (!parseMediaType(r.header("Content-Type"), ct) || ct.type != "multipart/form-data")
        return "request Content-Type isn't multipart/form-data";
    const std::string* boundary = ct.param("boundary");
    if (!boundary) return "no multipart boundary param in Content-Type";
    // Parsed into a local form so that a failure drops every temporary file made so far.
    MultipartForm form;
    std::string err = MultipartParser(r.body, *boundary, memoryLimit).run(form);
    // out is replaced only on success; on failure it keeps what it held.
    if (err.empty()) out = std::move(form);
    return err;
}

std::string formValue(const Request& r, const MultipartForm& form, std::string_view key) {
    // A query parameter with this key wins over the form field, even when its value is empty.
    return r.hasQuery(key) ? r.query(key) : form.formValue(key);
}

}  // namespace pawlert
