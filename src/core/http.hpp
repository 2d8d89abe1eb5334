#pragma once
// The request and reply types that handlers see. Only the server unit knows about
// the HTTP library; everything else works on these small value types.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace pawlert {

namespace metrics {
class RouteMetrics;
}

// What all request bodies of the process may hold together: bytes in memory and bytes in
// temporary files. Bodies reserve before they grow and give back when they end.
class BodyBudget {
public:
    BodyBudget(std::uint64_t memoryBytes, std::uint64_t diskBytes) : memoryLimit_(memoryBytes), diskLimit_(diskBytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Reserve n bytes, or nothing and false when that would pass the limit.
    bool takeMemory(std::uint64_t n) { return take(memory_, memoryLimit_, n); }
    bool takeDisk(std::uint64_t n) { return take(disk_, diskLimit_, n); }
    void giveMemory(std::uint64_t n) { memory_.fetch_sub(n); }
    void giveDisk(std::uint64_t n) { disk_.fetch_sub(n); }
    std::uint64_t memoryHeld() const { return memory_.load(); }
    std::uint64_t diskHeld() const { return disk_.load(); }

private:
    static bool take(std::atomic<std::uint64_t>& used, std::uint64_t limit, std::uint64_t n);

    const std::uint64_t memoryLimit_;
    const std::uint64_t diskLimit_;
    std::atomic<std::uint64_t> memory_{0};
    std::atomic<std::uint64_t> disk_{0};
};

// A request body. Small bodies stay in memory; once a body grows past the memory
// threshold given to append(), or the budget has no memory left for it, it is moved to a
// temporary file that is unlinked as soon as it is created, so only the open descriptor
// keeps it (nothing is left behind, even on a crash). What a body holds is charged to its
// budget until the body is destroyed or assigned over.
class Body {
public:
    Body() = default;
    ~Body();
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    std::size_t size() const { return size_; }
    bool spilled() const { return fd_ >= 0; }
    // In-memory content; empty when spilled.
    const std::string& memory() const { return mem_; }

    // The whole body as text (reads a spilled body back into memory).
    std::string text() const;

    // Sequential reader from the start of the body. read() returns 0 at the end,
    // or -1 on an I/O error.
    class Reader {
    public:
        explicit Reader(const Body& body) : body_(body) {}
        long read(char* buf, std::size_t n);

    private:
        const Body& body_;
        std::size_t pos_ = 0;
    };
    Reader reader() const { return Reader(*this); }

    // Server side: appends bytes, spilling to a temporary file once the size passes
    // memoryLimit or the budget (when given) has no memory left. Returns false (with error())
    // when the temporary file cannot be written, or when the budget has no disk left for it
    // (overBudget()). A body keeps the first budget it is given.
    bool append(const char* data, std::size_t n, std::size_t memoryLimit, BodyBudget* budget = nullptr);
    bool overBudget() const { return overBudget_; }
    // Test and handler convenience: a body held in memory.
    static Body fromString(std::string s);
    const std::string& error() const { return error_; }

private:
    bool spill();
    void giveBack();

    std::string mem_;
    int fd_ = -1;
    std::size_t size_ = 0;
    std::string error_;
    BodyBudget* budget_ = nullptr;
    std::uint64_t memoryCharged_ = 0;
    std::uint64_t diskCharged_ = 0;
    bool overBudget_ = false;
};

struct Header {
    std::string name;
    std::string value;
};

// Replaces out with s, %XX escapes decoded (and '+' read as a space when plusIsSpace, as in
// a query). False on a malformed escape.
bool percentDecode(std::string_view s, std::string& out, bool plusIsSpace);
// The first header of that name regardless of letter case, or nullptr.
const Header* findHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
    std::string method;
    std::string target;    // request target as sent
    std::string path;      // percent-decoded path
    std::string rawQuery;  // query string after '?', undecoded
    std::vector<Header> headers;
    Body body;
    std::string remoteAddr;  // the connection's peer, "192.0.2.7:5012" or "[2001:db8::1]:443"
    // The client's address without a port: the peer, or what a trusted proxy reported
    // (see TrustedProxies in core/client_address.hpp).
    std::string clientAddr;

    // First value of a header, looked up regardless of letter case; "" when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // First value of a query parameter (decoded, '+' read as space); "" when absent.
    std::string query(std::string_view key) const;
    bool hasQuery(std::string_view key) const;
    // All query parameters in order of appearance.
    const std::vector<std::pair<std::string, std::string>>& queryParams() const;

private:
    mutable bool queryParsed_ = false;
    mutable std::vector<std::pair<std::string, std::string>> query_;
};

// Parses an application/x-www-form-urlencoded string (as Go and browsers do: pairs split
// on '&', '+' is a space, malformed escapes drop the pair).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

struct ReplyFile;  // core/static_files.hpp

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // When set, the body is read from this file while the reply is written (body is unused).
    std::shared_ptr<const ReplyFile> file;

    // Replaces every header of that name with one value.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
};

// Creates a private (mode 0600) temporary file named <prefix>XXXXXX in $TMPDIR, or in /tmp
// when TMPDIR is unset or empty. Returns the open descriptor and sets path, or -1 with errno set.
int createTempFile(std::string_view prefix, std::string& path);
// Writes all n bytes, retrying short and interrupted writes. Returns "" or the error text.
std::string writeAll(int fd, const char* data, std::size_t n);

// Handlers are coroutines of (reply, request), run on the connection's event loop; the
// request and the reply live until the task completes.
using Handler = std::function<core::Task<void>(Response&, const Request&)>;

// A handler that answers without waiting, as a Handler.
template <class Fn>
Handler answeredAtOnce(Fn fn) {
    return [fn = std::move(fn)](Response& w, const Request& r) {
        fn(w, r);
        return core::done();
    };
}

// How the server admits a request, decided from its head.
struct Admission {
    // Largest body the request may bring; 0: the server's own limit.
    std::uint64_t maxBody = 0;
    // Where the request is counted; none: with the requests no route serves.
    metrics::RouteMetrics* metrics = nullptr;
};

}  // namespace pawlert
