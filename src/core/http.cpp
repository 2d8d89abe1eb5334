/*
 * Holds the HTTP helpers: percent-decoding, query parsing, header lookup and temporary files. A
 * Body keeps request bytes in memory until the size limit or the shared BodyBudget refuses. It
 * then moves them to an unlinked temporary file and reserves disk instead. Whatever it charged is
 * given back when it is destroyed or assigned over. A Request parses its query once, on first use.
 * A Response keeps headers in a list, where set() replaces and add() appends.
 */
#include "core/http.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pawlert {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Every '%' needs two hex digits after it: "%4" at the end or "%zz" fails, leaving out partly
// filled. Decoded bytes may take any value.
bool percentDecode(std::string_view s, std::string& out, bool plusIsSpace) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return false;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
        }
    }
    return true;
}

// Case-insensitive; only the first of repeated headers is found.
const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

int createTempFile(std::string_view prefix, std::string& path) {
    std::string tmpl = settings::tempDir();
    tmpl += '/';
    tmpl += prefix;
    tmpl += "XXXXXX";
    int fd = ::mkstemp(tmpl.data());  // mkstemp creates the file with mode 0600
    // path is written only when the file was created.
    if (fd >= 0) path = std::move(tmpl);
    return fd;
}

// Loops over short writes; returns "" on success or the errno text.
std::string writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return "";
}

// ---- Body ----

bool BodyBudget::take(std::atomic<std::uint64_t>& used, std::uint64_t limit, std::uint64_t n) {
    // Reserves n only while used + n stays within limit, tested as current > limit - n so the sum
    // cannot overflow. A failed exchange reloads current and retries. With limit 100 and used 90,
    // n = 10 fits and n = 11 is refused.
    std::uint64_t current = used.load();
    do {
        if (n > limit || current > limit - n) return false;
    } while (!used.compare_exchange_weak(current, current + n));
    return true;
}

// Closing the descriptor frees the unlinked file; then the charges go back.
Body::~Body() {
    if (fd_ >= 0) ::close(fd_);
    giveBack();
}

void Body::giveBack() {
    if (!budget_) return;
    budget_->giveMemory(std::exchange(memoryCharged_, 0));
    budget_->giveDisk(std::exchange(diskCharged_, 0));
}

// budget_ stays set on the source, but its charges are zeroed, so its giveBack returns nothing.
Body::Body(Body&& other) noexcept
    : mem_(std::move(other.mem_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      error_(std::move(other.error_)),
      budget_(other.budget_),
      memoryCharged_(std::exchange(other.memoryCharged_, 0)),
      diskCharged_(std::exchange(other.diskCharged_, 0)),
      overBudget_(std::exchange(other.overBudget_, false)) {
    other.mem_.clear();
}

Body& Body::operator=(Body&& other) noexcept {
    if (this != &other) {
        // The target's own file and charges are released before it takes the other's.
        if (fd_ >= 0) ::close(fd_);
        giveBack();
        mem_ = std::move(other.mem_);
        other.mem_.clear();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        error_ = std::move(other.error_);
        budget_ = other.budget_;
        memoryCharged_ = std::exchange(other.memoryCharged_, 0);
        diskCharged_ = std::exchange(other.diskCharged_, 0);
        overBudget_ = std::exchange(other.overBudget_, false);
    }
    return *this;
}

Body Body::fromString(std::string s) {
    // No budget is set, so such a body charges nothing.
    Body b;
    b.size_ = s.size();
    b.mem_ = std::move(s);
    return b;
}

// Moves the in-memory content to a new temporary file and gives its memory back.
bool Body::spill() {
    std::string path;
    int fd = createTempFile("pawlert-body-", path);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());  // the descriptor alone keeps the file
    fd_ = fd;
    // Memory and its charge go back even when the write fails; the disk charge stays until
    // giveBack.
    error_ = writeAll(fd_, mem_.data(), mem_.size());
    std::string().swap(mem_);
    if (budget_) budget_->giveMemory(std::exchange(memoryCharged_, 0));
    return error_.empty();
}

bool Body::append(const char* data, std::size_t n, std::size_t memoryLimit, BodyBudget* budget) {
    // The first non-null budget sticks; budgets passed later are ignored.
    if (!budget_) budget_ = budget;
    // Memory is used only while there is no file, the total stays within memoryLimit and the
    // budget grants n. With memoryLimit 1000 and size 900, n = 100 stays in memory; n = 101
    // reserves 1001 bytes of disk.
    if (fd_ < 0 && size_ + n <= memoryLimit && (!budget_ || budget_->takeMemory(n))) {
        mem_.append(data, n);
        size_ += n;
        if (budget_) memoryCharged_ += n;
        return true;
    }
    // What goes to disk is reserved first: the bytes held in memory so far and the new ones.
    const std::uint64_t toDisk = fd_ < 0 ? size_ + n : n;
    if (budget_ && !budget_->takeDisk(toDisk)) {
        overBudget_ = true;
        error_ = "no room for request bodies on disk";
        return false;
    }
    // The disk charge stands even if the writes below fail; the Body gives it back later.
    if (budget_) diskCharged_ += toDisk;
    // Spilling writes the held bytes first, so the new ones follow them in order.
    if (fd_ < 0 && !spill()) return false;
    error_ = writeAll(fd_, data, n);
    if (!error_.empty()) return false;
    size_ += n;
    return true;
}

// For a file body, stops at the first error or empty read and returns what was read.
std::string Body::text() const {
    if (fd_ < 0) return mem_;
    std::string out(size_, '\0');
    Reader r(*this);
    std::size_t got = 0;
    while (got < out.size()) {
        long n = r.read(out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// pread at the reader's own position, so readers share no file offset. Returns 0 at the end and -1
// on error.
long Body::Reader::read(char* buf, std::size_t n) {
    if (pos_ >= body_.size_ || n == 0) return 0;
    n = std::min(n, body_.size_ - pos_);
    if (body_.fd_ < 0) {
        std::memcpy(buf, body_.mem_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }
    ssize_t got;
    do {
        got = ::pread(body_.fd_, buf, n, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    pos_ += static_cast<std::size_t>(got);
    return static_cast<long>(got);
}

// ---- Request ----

std::string_view Request::header(std::string_view name) const {
    const Header* h = findHeader(headers, name);
    return h ? std::string_view(h->value) : std::string_view{};
}

bool Request::hasHeader(std::string_view name) const { return findHeader(headers, name) != nullptr; }

const std::vector<std::pair<std::string, std::string>>& Request::queryParams() const {
    // Parsed on first use and cached in members writable from const methods.
    if (!queryParsed_) {
        query_ = parseQuery(rawQuery);
        queryParsed_ = true;
    }
    return query_;
}

// The first value of a repeated key; a missing key and "k=" both give "".
std::string Request::query(std::string_view key) const {
    const auto& params = queryParams();
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& kv) { return kv.first == key; });
    return it == params.end() ? std::string{} : it->second;
}

bool Request::hasQuery(std::string_view key) const {
    const auto& params = queryParams();
    return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // ';' is not a separator; such pairs are dropped rather than guessed at.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::size_t eq = pair.find('=');
        std::string key, value;
        // A key without '=' gets an empty value; a bad escape drops the pair; '+' decodes to a
        // space.
        if (!percentDecode(pair.substr(0, eq), key, true)) continue;
        if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true)) continue;
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// ---- Response ----

void Response::set(std::string_view name, std::string value) {
    // Removes every case-insensitive match, then appends, so one header of that name remains, last
    // in the list.
    remove(name);
    headers.push_back({std::string(name), std::move(value)});
}

// Appends even when the name exists, for headers that may repeat.
void Response::add(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view Response::get(std::string_view name) const {
    const Header* h = findHeader(headers, name);
    return h ? std::string_view(h->value) : std::string_view{};
}

bool Response::has(std::string_view name) const { return findHeader(headers, name) != nullptr; }

}  // namespace pawlert
