#include "core/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/reply.hpp"
#include "core/text.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct MimeEntry {
    std::string_view ext, type;
};
constexpr MimeEntry kMimeTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr std::size_t kSniffLen = 512;

// Reads the fixed-layout pieces of an HTTP date.
struct DateScanner {
    std::string_view rest;

    bool lit(std::string_view s) {
        if (!rest.starts_with(s)) return false;
        rest.remove_prefix(s.size());
        return true;
    }
    bool num(std::size_t minDigits, std::size_t maxDigits, int& out) {
        std::size_t n = 0;
        while (n < maxDigits && n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n < minDigits) return false;
        std::from_chars(rest.data(), rest.data() + n, out);
        rest.remove_prefix(n);
        return true;
    }
    template <std::size_t N>
    bool word(const std::string_view (&names)[N], int& index) {
        for (std::size_t i = 0; i < N; ++i)
            if (lit(names[i])) {
                index = int(i);
                return true;
            }
        return false;
    }
    bool clock(int& h, int& m, int& s) { return num(2, 2, h) && lit(":") && num(2, 2, m) && lit(":") && num(2, 2, s); }
};

// Closes a descriptor on every way out.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

void notFound(Response& w) { writeError(w, 404, "404 page not found"); }

// Answers a failed resolve or open the way Go's file server does.
void fileError(Response& w, int err) {
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)  // names that cannot exist
        notFound(w);
    else if (err == EACCES || err == EPERM)
        writeError(w, 403, "403 Forbidden");
    else
        writeError(w, 500, "500 Internal Server Error");
}

// True when a segment of the path starts with a full stop: "..", which would climb, and
// hidden names, among them the temporary files of photos still being written.
bool hasDotSegment(std::string_view path) {
    while (true) {
        auto slash = path.find('/');
        if (path.substr(0, slash).starts_with('.')) return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

// True when target (a resolved path) lies strictly below the resolved root.
bool isBelow(std::string_view root, std::string_view target) {
    return target.size() > root.size() && target.starts_with(root) &&
           (root.back() == '/' || target[root.size()] == '/');
}

// The root directory, opened again at most once a second per thread: names are resolved
// below the open directory, which saves opening and closing it for every file. A root that
// is replaced is seen within a second. Returns the descriptor or -errno.
int rootDirectory(const std::string& root) {
    struct Cached {
        std::string root;
        int fd = -1;
        std::chrono::steady_clock::time_point opened;
        ~Cached() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local Cached cached;
    const auto now = std::chrono::steady_clock::now();
    if (cached.fd >= 0 && cached.root == root && now - cached.opened < std::chrono::seconds(1)) return cached.fd;
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (cached.fd >= 0) ::close(cached.fd);
    cached.root = root;
    cached.fd = fd;
    cached.opened = now;
    return fd;
}

// Opens relPath for reading, following symlinks only while they stay below root. The kernel
// resolves the whole path in one step (openat2 with RESOLVE_BENEATH), so nothing can swap a
// component between a check and the open. Where openat2 is missing or filtered out (old
// kernels, some container profiles) or refuses the path, the resolved path is checked
// against the resolved root before opening. Returns the descriptor, or -errno (-EXDEV: the
// path leads out of root).
int openBelow(const std::string& root, std::string_view relPath) {
    const std::string rel(relPath);
    const int dir = rootDirectory(root);
    if (dir < 0) return dir;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how); fd >= 0) return int(fd);
    // EXDEV: the path leaves root on the way, or takes an absolute symlink, which the kernel
    // refuses even when it leads back inside; the resolved path decides.
    if (errno != ENOSYS && errno != EPERM && errno != EXDEV) return -errno;
    char rootReal[PATH_MAX], fileReal[PATH_MAX];
    if (!::realpath(root.c_str(), rootReal)) return -errno;
    if (!::realpath((root + "/" + rel).c_str(), fileReal)) return -errno;
    if (!isBelow(rootReal, fileReal)) return -EXDEV;
    int fd = ::open(fileReal, O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// Appends n bytes from offset; false on a read error or a file that got shorter meanwhile.
bool readAt(int fd, std::string& out, std::int64_t offset, std::size_t n) {
    std::size_t start = out.size();
    out.resize(start + n);
    for (std::size_t done = 0; done < n;) {
        ssize_t got = ::pread(fd, out.data() + start + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

bool parseOffset(std::string_view s, std::int64_t& out) {
    return !s.starts_with('-') && parseWhole(s, out);
}

}  // namespace

RangeParse parseRanges(std::string_view ranges, std::int64_t size, std::vector<ByteRange>& out) {
    if (ranges.empty()) return RangeParse::ok;
    if (!ranges.starts_with("bytes=")) return RangeParse::invalid;
    ranges.remove_prefix(6);
    bool noOverlap = false;
    while (!ranges.empty()) {
        auto comma = ranges.find(',');
        std::string_view item = trimBlanks(ranges.substr(0, comma));
        ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        if (item.empty()) continue;
        auto dash = item.find('-');
        if (dash == std::string_view::npos) return RangeParse::invalid;
        std::string_view first = trimBlanks(item.substr(0, dash)), last = trimBlanks(item.substr(dash + 1));
        std::int64_t a = 0, b = 0;
        if (first.empty()) {  // suffix: the last b bytes
            if (!parseOffset(last, b)) return RangeParse::invalid;
            if (b == 0 || size == 0) {
                noOverlap = true;
                continue;
            }
            b = std::min(b, size);
            out.push_back({size - b, b});
            continue;
        }
        if (!parseOffset(first, a)) return RangeParse::invalid;
        if (a >= size) {
            noOverlap = true;
            continue;
        }
        if (last.empty()) {
            out.push_back({a, size - a});
            continue;
        }
        if (!parseOffset(last, b) || b < a) return RangeParse::invalid;
        b = std::min(b, size - 1);
        out.push_back({a, b - a + 1});
    }
    return noOverlap && out.empty() ? RangeParse::noOverlap : RangeParse::ok;
}

namespace {

std::string contentRange(const ByteRange& r, std::int64_t size) {
    return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string randomBoundary() {
    unsigned char raw[30];
    for (std::size_t got = 0; got < sizeof raw;) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += std::size_t(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// If-None-Match (we send no entity tags, so only "*" matches) takes precedence over
// If-Modified-Since, compared at second precision.
bool notModified(const Request& r, long long mtime) {
    if (r.hasHeader("If-None-Match")) return trimBlanks(r.header("If-None-Match")) == "*";
    long long since = 0;
    return parseHttpDate(r.header("If-Modified-Since"), since) && mtime <= since;
}

}  // namespace

std::string_view mimeByExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
    std::string_view ext = name.substr(dot);
    for (const auto& m : kMimeTypes)
        if (iequals(m.ext, ext)) return m.type;
    return {};
}

std::string sniffContentType(std::string_view head) {
    head = head.substr(0, kSniffLen);
    if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
    if (head.starts_with("%PDF-")) return "application/pdf";
    for (unsigned char c : head)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string httpDate(long long unixSeconds) {
    std::time_t t = std::time_t(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool parseHttpDate(std::string_view text, long long& unixSeconds) {
    DateScanner s{text};
    int wday = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
    bool ok;
    if (text.size() > 3 && text[3] == ',') {  // RFC 1123: Sun, 06 Nov 1994 08:49:37 GMT
        ok = s.word(kDays, wday) && s.lit(", ") && s.num(2, 2, day) && s.lit(" ") && s.word(kMonths, mon) &&
             s.lit(" ") && s.num(4, 4, year) && s.lit(" ") && s.clock(h, m, sec) && s.lit(" GMT");
    } else if (text.find(',') != std::string_view::npos) {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        ok = s.word(kLongDays, wday) && s.lit(", ") && s.num(2, 2, day) && s.lit("-") && s.word(kMonths, mon) &&
             s.lit("-") && s.num(2, 2, year) && s.lit(" ") && s.clock(h, m, sec) && s.lit(" GMT");
        year += year >= 69 ? 1900 : 2000;
    } else {  // asctime: Sun Nov  6 08:49:37 1994
        ok = s.word(kDays, wday) && s.lit(" ") && s.word(kMonths, mon) && s.lit(" ") && (s.lit(" ") || true) &&
             s.num(1, 2, day) && s.lit(" ") && s.clock(h, m, sec) && s.lit(" ") && s.num(4, 4, year);
    }
    if (!ok || !s.rest.empty() || h > 23 || m > 59 || sec > 59 || day < 1) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    std::time_t t = timegm(&tm);
    if (tm.tm_mday != day || tm.tm_mon != mon) return false;  // timegm normalised e.g. 31 Feb
    unixSeconds = t;
    return true;
}

ReplyFile::~ReplyFile() {
    if (fd >= 0) ::close(fd);
}

std::int64_t ReplyFile::size() const {
    std::int64_t total = 0;
    for (const Part& p : parts) total += std::int64_t(p.text.size()) + p.length;
    return total;
}

long ReplyFile::read(std::int64_t pos, std::string& out, std::size_t max) const {
    std::size_t start = out.size();
    for (const Part& p : parts) {
        const std::int64_t textSize = std::int64_t(p.text.size());
        if (pos >= textSize + p.length) {
            pos -= textSize + p.length;
            continue;
        }
        std::size_t room = max - (out.size() - start);
        if (room == 0) break;
        if (pos < textSize) {
            std::size_t n = std::min(room, std::size_t(textSize - pos));
            out.append(p.text, std::size_t(pos), n);
            pos = 0;
            room -= n;
            if (room == 0) break;
        } else {
            pos -= textSize;
        }
        std::size_t n = std::size_t(std::min<std::int64_t>(std::int64_t(room), p.length - pos));
        if (!readAt(fd, out, p.offset + pos, n)) {
            out.resize(start);
            return -1;
        }
        pos = 0;
    }
    return long(out.size() - start);
}

std::string ReplyFile::text() const {
    std::string out;
    while (read(std::int64_t(out.size()), out, 64 * 1024) > 0) {
    }
    return out;
}

void serveFile(Response& w, const Request& r, const std::string& root, std::string_view relPath) {
    w.set("X-Content-Type-Options", "nosniff");
    w.set("Content-Security-Policy", "sandbox");
    if (relPath.find('\0') != std::string_view::npos || hasDotSegment(relPath)) return notFound(w);

    FileHandle file{openBelow(root, relPath)};
    if (file.fd < 0) return -file.fd == EXDEV ? notFound(w) : fileError(w, -file.fd);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fileError(w, errno);
    if (!S_ISREG(st.st_mode)) return notFound(w);  // directories are never listed
    const std::int64_t size = st.st_size;
    const long long mtime = st.st_mtim.tv_sec;

    w.set("Last-Modified", httpDate(mtime));
    const bool getOrHead = r.method == "GET" || r.method == "HEAD";
    if (getOrHead && notModified(r, mtime)) {
        w.remove("Content-Type");
        w.remove("Content-Length");
        w.status = 304;
        w.body.clear();
        return;
    }

    std::string ctype(mimeByExtension(relPath));
    if (ctype.empty()) {
        std::string head;
        if (!readAt(file.fd, head, 0, std::size_t(std::min<std::int64_t>(size, kSniffLen))))
            return writeError(w, 500, "500 Internal Server Error");
        ctype = sniffContentType(head);
    }
    w.set("Content-Type", ctype);

    // A Range applies only while If-Range (a date; we send no entity tags) still matches.
    std::string_view rangeSpec = r.header("Range");
    long long ifRange = 0;
    if (getOrHead && r.hasHeader("If-Range") && !(parseHttpDate(r.header("If-Range"), ifRange) && ifRange == mtime))
        rangeSpec = {};
    std::vector<ByteRange> ranges;
    switch (parseRanges(rangeSpec, size, ranges)) {
        case RangeParse::invalid:
            return writeError(w, 416, "invalid range");
        case RangeParse::noOverlap:
            w.set("Content-Range", fmt::format("bytes */{}", size));
            return writeError(w, 416, "invalid range: failed to overlap");
        case RangeParse::ok:
            break;
    }
    // Ranges that add up to more than the file are an abuse pattern: send the whole file.
    std::int64_t total = 0;
    for (const auto& ra : ranges) total += ra.length;
    if (total > size) ranges.clear();

    auto reply = std::make_shared<ReplyFile>();
    reply->fd = file.fd;
    file.fd = -1;
    if (ranges.empty()) {
        reply->parts.push_back({"", 0, size});
    } else if (ranges.size() == 1) {
        reply->parts.push_back({"", ranges[0].start, ranges[0].length});
    } else {
        std::string boundary = randomBoundary();
        for (std::size_t i = 0; i < ranges.size(); ++i)
            reply->parts.push_back({fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                                i == 0 ? "" : "\r\n", boundary, contentRange(ranges[i], size), ctype),
                                    ranges[i].start, ranges[i].length});
        reply->parts.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
        ctype = "multipart/byteranges; boundary=" + boundary;
    }

    w.status = ranges.empty() ? 200 : 206;
    if (ranges.size() == 1) w.set("Content-Range", contentRange(ranges[0], size));
    if (ranges.size() > 1) w.set("Content-Type", std::move(ctype));
    w.set("Accept-Ranges", "bytes");
    w.body.clear();
    w.file = std::move(reply);
}

}  // namespace pawlert
