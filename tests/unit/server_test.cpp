#include "core/event_loop.hpp"
#include "core/server.hpp"
#include "core/health.hpp"
#include "core/log.hpp"
#include "core/static_files.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pawlert {
namespace {

// Binds a listening IPv4 socket; port 0 picks a free one. Returns the descriptor.
int listenSocket(int port, int& boundPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(std::uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    return fd;
}

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// A raw HTTP/1.x client connection with its own read buffer, so pipelined replies can be
// read one after another.
class Client {
public:
    // from: the loopback address to connect from (127.0.0.1 when unset).
    // timeout: how long one read waits for the server.
    explicit Client(int port, const char* from = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        if (from) {
            addr.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &addr.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            addr = {};
        }
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(std::size_t(n));
        }
    }

    // Everything up to and including the blank line ending a header block.
    std::string readHead() {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
    }

    Reply read(bool headRequest = false) {
        Reply r;
        std::string head = readHead();
        if (head.size() < 12) return r;
        r.status = std::stoi(head.substr(9, 3));
        for (std::size_t pos = head.find("\r\n") + 2; pos < head.size() - 2;) {
            std::size_t eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            r.headers.emplace(name, value.erase(0, value.find_first_not_of(' ')));
            pos = eol + 2;
        }
        std::size_t length = headRequest ? 0 : std::stoul("0" + r.header("content-length"));
        while (buf_.size() < length)
            if (!fill()) return r;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // Reads and drops what arrives, adding its size to total; false at the end or on an error.
    bool readSome(std::size_t& total) {
        total += buf_.size();
        buf_.clear();
        if (!fill()) return false;
        total += buf_.size();
        buf_.clear();
        return true;
    }

    // True when the server closed the connection and nothing else is pending.
    bool closedByServer() { return buf_.empty() && !fill(); }

private:
    bool fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, std::size_t(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string buf_;
};

constexpr std::size_t kMaxBody = 10000;
constexpr std::size_t kBodyMemory = 1024;

// Reports what it received: method, path, query and body spill state in headers, the body
// as the reply body.
// Files under /files/ are served from this directory (made by the suite).
std::string filesRoot;
std::string bigFile;  // content of filesRoot/big.bin, several file pieces long

void echo(Response& w, const Request& r) {
    if (r.path.starts_with("/files/")) return serveFile(w, r, filesRoot, std::string_view(r.path).substr(7));
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    if (r.path == "/inject") w.set("X-Bad", "a\r\nInjected: 1");
    w.set("Content-Type", "application/octet-stream");
    w.set("X-Method", r.method);
    w.set("X-Path", r.path);
    w.set("X-Query", r.rawQuery);
    w.set("X-Spilled", r.body.spilled() ? "1" : "0");
    w.set("X-Header-Count", std::to_string(r.headers.size()));
    w.set("X-Client", r.clientAddr);
    w.body = r.body.text();
}

// Starts a server on a free port serving the handler until the process ends; returns once
// it answers.
int startServer(ServerOptions options, Handler handler = answeredAtOnce(echo)) {
    int port = 0;
    ::close(listenSocket(0, port));
    options.port = std::to_string(port);
    std::thread([options, handler] { serve(options, handler); }).detach();
    for (int i = 0; i < 200; ++i) {
        Client c(port);
        c.send("GET /up HTTP/1.1\r\nHost: t\r\n\r\n");
        if (c.read().status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return port;
}

// One server for the whole test binary; serve() runs until the process ends.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (port != 0) return;
        char dir[] = "/tmp/pawlert-server-files-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        filesRoot = dir;
        for (std::size_t i = 0; bigFile.size() < 300 * 1024; ++i) bigFile += std::to_string(i * 7919) + ";";
        std::ofstream(filesRoot + "/big.bin", std::ios::binary) << bigFile;
        ServerOptions options;
        options.maxBodyBytes = kMaxBody;
        options.bodyMemoryBytes = kBodyMemory;
        options.maxHeaderBytes = 4096;
        port = startServer(options);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(filesRoot); }

    static inline int port = 0;
};

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send(
        "GET /first?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
        "GET /third HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply a = c.read(), b = c.read(), d = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("x-path"), "/first");
    EXPECT_EQ(a.header("x-query"), "x=1");
    EXPECT_EQ(a.header("content-length"), "0");
    EXPECT_NE(a.header("date"), "");
    EXPECT_EQ(a.headers.count("server"), 0u);
    EXPECT_EQ(b.header("x-path"), "/second");
    EXPECT_EQ(b.body, "xyz");
    EXPECT_EQ(d.header("x-path"), "/third");
}

TEST_F(ServerTest, RequestLineAndHeadersAsSent) {
    Client c(port);
    c.send("PoST /a%20b/%2e%2E/c?q=%20&r HTTP/1.1\r\nHost: t\r\nX-One: 1\r\nx-one: 2\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.header("x-method"), "PoST");
    EXPECT_EQ(r.header("x-path"), "/a b/../c");
    EXPECT_EQ(r.header("x-query"), "q=%20&r");
    EXPECT_EQ(r.header("x-header-count"), "3");
}

// Absolute-form targets give their path (percent-decoded) and query; "*" is accepted with
// OPTIONS only (the malformed-request test covers the other methods).
TEST_F(ServerTest, AbsoluteAndAsteriskFormTargets) {
    struct Case {
        const char* requestLine;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"GET http://example.com:8080/a%20b/c?x=1&y HTTP/1.1", "/a b/c", "x=1&y"},
        {"GET HTTPS://example.com HTTP/1.1", "/", ""},
        {"GET http://example.com?q=2 HTTP/1.1", "/", "q=2"},
        {"OPTIONS * HTTP/1.1", "*", ""},
    };
    for (const Case& c : cases) {
        Client client(port);
        client.send(std::string(c.requestLine) + "\r\nHost: t\r\n\r\n");
        Reply r = client.read();
        EXPECT_EQ(r.status, 200) << c.requestLine;
        EXPECT_EQ(r.header("x-path"), c.path) << c.requestLine;
        EXPECT_EQ(r.header("x-query"), c.query) << c.requestLine;
    }
}

TEST_F(ServerTest, ChunkedBodyArrivesWhole) {
    Client c(port);
    c.send(
        "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.header("x-header-count"), "2");  // the trailer is not a header
}

TEST_F(ServerTest, ExpectContinueBeforeBody) {
    Client c(port);
    c.send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
}

TEST_F(ServerTest, LargeBodySpillsIntact) {
    std::string body;
    for (std::size_t i = 0; body.size() < 5000; ++i) body += std::to_string(i) + ",";
    Client c(port);
    c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Reply r = c.read();
    EXPECT_EQ(r.header("x-spilled"), "1");
    EXPECT_EQ(r.body, body);

    Client small(port);
    small.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nsmall");
    EXPECT_EQ(small.read().header("x-spilled"), "0");
}

TEST_F(ServerTest, OversizedBodyRefusedWith413) {
    Client declared(port);
    declared.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n");
    Reply r = declared.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Request Entity Too Large\n");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(declared.closedByServer());

    Client chunked(port);
    std::string chunk(4000, 'z');
    chunked.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) chunked.send("fa0\r\n" + chunk + "\r\n");
    EXPECT_EQ(chunked.read().status, 413);
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
    for (const char* request :
         {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n",
          "GET * HTTP/1.1\r\nHost: t\r\n\r\n", "GET http:///a HTTP/1.1\r\nHost: t\r\n\r\n",
          "GET ftp://h/a HTTP/1.1\r\nHost: t\r\n\r\n", "GET /a HTTP/1.1\r\nBad Header\r\n\r\n",
          "POST /a HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {
        Client c(port);
        c.send(request);
        Reply r = c.read();
        EXPECT_EQ(r.status, 400) << request;
        EXPECT_EQ(r.body, "Bad Request\n") << request;
        EXPECT_TRUE(c.closedByServer()) << request;
    }
}

// A Transfer-Encoding that does not end in chunked, or that comes with a Content-Length,
// leaves the body's length open to interpretation: refused, and the connection closed, so
// the body's bytes are never read as a request of their own.
TEST_F(ServerTest, AmbiguousFramingGets400AndClose) {
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const std::string cases[] = {
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: xchunked\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked, gzip\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked, chunked\r\n",
        // codings that are not tokens: a proxy may still read the list as ending in chunked
        "Transfer-Encoding: gz\xE1p, chunked\r\n",
        "Transfer-Encoding: gzip@, chunked\r\n",
        "Transfer-Encoding: gzip\r\n" + length,
        "Transfer-Encoding: chunked\r\n" + length,
        length + "Transfer-Encoding: chunked\r\n",
    };
    for (const std::string& fields : cases) {
        Client c(port);
        c.send("POST /framed HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + smuggled);
        Reply r = c.read();
        EXPECT_EQ(r.status, 400) << fields;
        EXPECT_EQ(r.body, "Bad Request\n") << fields;
        EXPECT_EQ(r.header("connection"), "close") << fields;
        EXPECT_TRUE(c.closedByServer()) << fields;
    }

    Client fine(port);  // letter case and spacing of a valid list do not matter
    fine.send("POST /framed HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    Reply ok = fine.read();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "abc");
}

// A file body goes out piece by piece: whole, as a range, and not at all for HEAD, with the
// connection ready for the next request after each.
TEST_F(ServerTest, FileBodiesStreamIntact) {
    Client c(port);
    c.send(
        "GET /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /files/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=70000-200000\r\n\r\n"
        "HEAD /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /files/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9,100000-199999\r\n\r\n"
        "GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply whole = c.read();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-length"), std::to_string(bigFile.size()));
    EXPECT_TRUE(whole.body == bigFile);
    Reply range = c.read();
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("content-range"), "bytes 70000-200000/" + std::to_string(bigFile.size()));
    EXPECT_TRUE(range.body == bigFile.substr(70000, 130001));
    Reply head = c.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(bigFile.size()));
    // Several ranges: the part headers between the file's pieces, each piece exact.
    Reply ranges = c.read();
    EXPECT_EQ(ranges.status, 206);
    EXPECT_TRUE(ranges.header("content-type").starts_with("multipart/byteranges; boundary="));
    std::size_t first = ranges.body.find("Content-Range: bytes 0-9/");
    std::size_t second = ranges.body.find("Content-Range: bytes 100000-199999/");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(ranges.body.substr(ranges.body.find("\r\n\r\n", first) + 4, 10), bigFile.substr(0, 10));
    EXPECT_TRUE(ranges.body.substr(ranges.body.find("\r\n\r\n", second) + 4, 100000) == bigFile.substr(100000, 100000));
    EXPECT_EQ(c.read().header("x-path"), "/after");
}

TEST_F(ServerTest, OversizedHeaderGets431) {
    Client c(port);
    c.send("GET /h HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status, 431);
}

TEST_F(ServerTest, HandlerExceptionIs500AndConnectionContinues) {
    Client c(port);
    c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    c.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.read().header("x-path"), "/after");
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheReply) {
    Client c(port);
    c.send("GET /inject HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.header("x-bad"), "a  Injected: 1");
    EXPECT_EQ(r.headers.count("injected"), 0u);
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
    Client c(port);
    c.send(
        "HEAD /h HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
        "GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply head = c.read(true);
    EXPECT_EQ(head.header("content-length"), "3");
    Reply next = c.read();  // would be garbled had the HEAD reply carried a body
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.header("x-path"), "/next");
}

TEST_F(ServerTest, ConnectionPersistencePerVersion) {
    struct Case {
        const char* request;
        bool keepAlive;
        const char* connectionHeader;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
        {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
    };
    for (const auto& c : cases) {
        Client client(port);
        client.send(c.request);
        Reply r = client.read();
        EXPECT_EQ(r.status, 200) << c.request;
        EXPECT_EQ(r.header("connection"), c.connectionHeader) << c.request;
        if (c.keepAlive) {
            client.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
            EXPECT_EQ(client.read().header("x-path"), "/again") << c.request;
        } else {
            EXPECT_TRUE(client.closedByServer()) << c.request;
        }
    }
}

// Waits on the connection for at most the client's receive time-out (5 s); true when the
// server closed it, with how long that took.
bool closedWithin(Client& c, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    bool closed = c.closedByServer();
    return closed && std::chrono::steady_clock::now() - start < limit;
}

// A server with short deadlines and room for three connections.
class LimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (port != 0) return;
        ServerOptions options;
        options.headerTimeout = std::chrono::milliseconds(600);
        options.idleTimeout = std::chrono::milliseconds(600);
        options.bodyWindow = std::chrono::milliseconds(300);
        options.bodyMinRate = 1000;  // 300 bytes a window
        options.writeTimeout = std::chrono::milliseconds(600);
        options.maxConnections = 3;
        port = startServer(options);
    }

    static inline int port = 0;
};

TEST_F(LimitsTest, IdleAndSlowClientsAreClosed) {
    using std::chrono::milliseconds;
    Client idle(port);  // answered, then never sends again
    idle.send("GET /once HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(idle.read().status, 200);
    EXPECT_TRUE(closedWithin(idle, milliseconds(2000)));

    Client silent(port);  // connects and sends nothing
    EXPECT_TRUE(closedWithin(silent, milliseconds(2000)));

    Client halfHead(port);  // keeps sending, but the head never ends
    halfHead.send("GET /slow HTTP/1.1\r\nHost: t\r\n");
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(milliseconds(200));
        halfHead.send("X-Drip: 1\r\n");
    }
    EXPECT_TRUE(closedWithin(halfHead, milliseconds(2000)));

    Client slowBody(port);  // 10 bytes of a 5000-byte body, then a trickle below the minimum
    slowBody.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n0123456789");
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        slowBody.send("x");
    }
    EXPECT_TRUE(closedWithin(slowBody, milliseconds(2000)));
}

// A reader that stops reading is cut off once the reply stops moving, instead of holding
// its connection (and the file) for ever.
TEST_F(LimitsTest, StalledReaderIsClosed) {
    const std::string savedRoot = filesRoot;
    char dir[] = "/tmp/pawlert-server-stall-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    filesRoot = dir;
    const std::size_t size = 32 * 1024 * 1024;  // more than both socket buffers hold
    {
        std::ofstream file(filesRoot + "/large.bin", std::ios::binary);
        std::string block(1024 * 1024, 'L');
        for (std::size_t i = 0; i < size / block.size(); ++i) file << block;
    }
    Client c(port);
    c.send("GET /files/large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // reads nothing meanwhile
    std::size_t received = 0;
    while (c.readSome(received)) {
    }
    filesRoot = savedRoot;
    std::filesystem::remove_all(dir);
    EXPECT_LT(received, size);
}

TEST_F(LimitsTest, ClientsWithinTheDeadlinesAreServed) {
    using std::chrono::milliseconds;
    Client c(port);
    for (int i = 0; i < 3; ++i) {  // kept alive across pauses shorter than the idle time
        std::this_thread::sleep_for(milliseconds(300));
        c.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(c.read().header("x-path"), "/again") << i;
    }
    // A body taking longer than one window, arriving faster than the minimum rate.
    c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        c.send(std::string(500, 'a' + char(i)));
    }
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 4000u);
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // earlier connections wound down
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port));
        held.back()->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_EQ(held.back()->read().status, 200) << i;
    }
    // Refused connections are closed without an answer and logged once, not each.
    char logPath[] = "/tmp/pawlert-server-log-XXXXXX";
    int logFd = ::mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    int savedErr = ::dup(STDERR_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    for (int i = 0; i < 3; ++i) {
        Client extra(port);
        extra.send("GET /extra HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(extra.read().status, 0) << i;
        EXPECT_TRUE(extra.closedByServer()) << i;
    }
    log::flush();  // the line is queued by the first refusal, before the later ones are closed
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(logFd);
    std::ifstream logFile(logPath);
    std::string logged((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    ::unlink(logPath);
    EXPECT_NE(logged.find("http: connection limit 3 reached: 1 connection(s) refused\n"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    held.pop_back();  // a place comes free
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client next(port);
    next.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(next.read().header("x-path"), "/next");
}

// A server with one event loop taking two requests at once, and a handler that waits on
// /block (suspended, not blocking the loop) until the test opens the gate.
class LoopsTest : public ::testing::Test {
protected:
    // Suspends the handler until openGate(); it is resumed on its own loop.
    struct Gate {
        core::EventLoop* loop;
        bool await_ready() const {
            std::lock_guard lock(mu);
            return open;
        }
        void await_suspend(std::coroutine_handle<> h) const {
            std::lock_guard lock(mu);
            waiting.emplace_back(loop, h);
            ++blocked;
            changed.notify_all();
        }
        void await_resume() const {}
    };

    static void SetUpTestSuite() {
        ServerOptions options;
        options.ioThreads = 1;
        options.maxInFlightPerLoop = 2;
        options.admit = [](const Request& r) { return Admission{.maxBody = r.path == "/small" ? 100u : 0u}; };
        port = startServer(options, [](Response& w, const Request& r) -> core::Task<void> {
            if (r.path == "/full") throw core::Overloaded(core::Overloaded::Pool::Password);
            if (r.path == "/block") {
                const core::TaskEnv* env = co_await core::currentEnv{};
                Gate gate{env->loop};
                co_await gate;
            }
            w.body = r.path + " " + r.body.text();
        });
    }
    static void waitForBlocked(int n) {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [n] { return blocked == n; }));
    }
    static void openGate() {
        std::lock_guard lock(mu);
        open = true;
        for (auto& [loop, h] : waiting) loop->post([h = h] { h.resume(); });
        waiting.clear();
    }

    static inline int port = 0;
    static inline std::mutex mu;
    static inline std::condition_variable changed;
    static inline int blocked = 0;
    static inline bool open = false;
    static inline std::vector<std::pair<core::EventLoop*, std::coroutine_handle<>>> waiting;
};

TEST_F(LoopsTest, AWaitingHandlerHoldsNoThreadAndTheLoopRefusesBeyondItsCap) {
    Client first(port), second(port), refused(port);
    first.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
    waitForBlocked(1);

    // The one loop goes on serving while a handler waits.
    for (const char* request : {"GET /other HTTP/1.1\r\nHost: t\r\n\r\n",
                                "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\npw"}) {
        Client other(port);
        other.send(request);
        Reply r = other.read();
        EXPECT_EQ(r.status, 200) << request;
        EXPECT_TRUE(r.body == "/other " || r.body == "/login pw") << r.body;
    }

    second.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
    waitForBlocked(2);
    auto start = std::chrono::steady_clock::now();
    refused.send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply busy = refused.read();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    openGate();
    EXPECT_EQ(first.read().body, "/block ");
    // Work a full pool refused is answered like a full loop.
    Client full(port);
    full.send("GET /full HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply refusedWork = full.read();
    EXPECT_EQ(refusedWork.status, 503);
    EXPECT_EQ(refusedWork.header("retry-after"), "1");
    EXPECT_EQ(second.read().body, "/block ");
    refused.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");  // room again, same connection
    EXPECT_EQ(refused.read().status, 200);
}

TEST_F(LoopsTest, ARouteBodyLimitRefusesLargerBodiesUnread) {
    Client fits(port);
    fits.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
    EXPECT_EQ(fits.read().status, 200);

    Client declared(port);
    declared.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n");
    Reply r = declared.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("connection"), "close");

    Client chunked(port);
    chunked.send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    chunked.send("40\r\n" + std::string(64, 'b') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read().status, 413);

    Client other(port);  // other routes keep the server's limit
    other.send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'c'));
    EXPECT_EQ(other.read().status, 200);
}

// What request bodies may hold together. Each test has a server of its own, so what one
// test leaves behind cannot decide another: bodies of up to 4 KiB stay in memory while all
// of them together hold at most 8 KiB, spilled bodies at most 32 KiB, and one address sends
// at most 4 bodies at once.
// Whether what the server does comes to satisfy the check within a few seconds (bodies are
// received and given back, and connections end, a moment after the client sends or leaves).
bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 250; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class BodyBudgetTest : public ::testing::Test {
protected:
    static constexpr std::size_t kMemoryBudget = 8 * 1024;
    static constexpr std::size_t kDiskBudget = 32 * 1024;

    static int start(std::chrono::milliseconds bodyWindow = std::chrono::seconds(20)) {
        ServerOptions options;
        options.maxBodyBytes = 1024 * 1024;
        options.bodyMemoryBytes = 4096;
        options.bodyMemoryBudget = kMemoryBudget;
        options.bodyDiskBudget = kDiskBudget;
        options.maxUploadsPerAddress = 4;
        options.bodyWindow = bodyWindow;
        options.bodyMinRate = 1000;
        return startServer(options);
    }

    // A client that has sent the head of a POST of `length` bytes and the first `sent` of them.
    static std::unique_ptr<Client> partial(int port, std::size_t length, std::size_t sent, const char* from = nullptr) {
        auto c = std::make_unique<Client>(port, from);
        c->send("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                std::string(sent, 'h'));
        return c;
    }

    // A connection whose body the server has counted against its address's uploads: it sends
    // the head with Expect: 100-continue, and the server asks for the body only once counted.
    static std::unique_ptr<Client> counted(int port, std::size_t length, std::size_t sent) {
        auto c = std::make_unique<Client>(port);
        c->send("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
                "\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(c->read().status, 100);
        c->send(std::string(sent, 'h'));
        return c;
    }

    // The reply to a POST whose head says a body follows, before any of it is sent.
    static Reply announce(int port) {
        Client c(port);
        c.send("POST /more HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n");
        return c.read();
    }

    // The reply to a whole POST of that body on a new connection.
    static Reply post(int port, const std::string& body) {
        Client c(port);
        c.send("POST /whole HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read();
    }


    static bool busy(const Reply& r, int status) {
        return r.status == status && r.header("retry-after") == "1" && r.header("connection") == "close";
    }
};

TEST_F(BodyBudgetTest, BodiesSpillOnceTheMemoryIsTaken) {
    const int port = start();
    const std::string small(1000, 's');  // more than two held bodies leave of the memory
    Reply alone = post(port, small);
    EXPECT_EQ(alone.header("x-spilled"), "0");
    EXPECT_EQ(alone.body, small);

    // Two bodies under way hold the whole budget: a small body now goes to disk, intact, and
    // the two that came first stay in memory. (Tried again when the small body arrived first.)
    EXPECT_TRUE(eventually([&] {
        auto first = partial(port, 4096, 4000), second = partial(port, 4096, 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Reply spilled = post(port, small);
        bool held = true;
        for (auto* c : {first.get(), second.get()}) {
            c->send(std::string(96, 'h'));
            Reply r = c->read();
            held = held && r.header("x-spilled") == "0" && r.body.size() == 4096u;
        }
        return held && spilled.header("x-spilled") == "1" && spilled.body == small;
    }));
    // Once they are done, memory is free again.
    EXPECT_TRUE(eventually([&] { return post(port, small).header("x-spilled") == "0"; }));
}

TEST_F(BodyBudgetTest, BodyBeyondTheDiskBudgetIs503AndClosed) {
    const int port = start();
    std::string fits(kDiskBudget - 1024, 'f');
    Reply r = post(port, fits);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-spilled"), "1");
    EXPECT_EQ(r.body, fits);

    Client over(port);
    over.send("POST /over HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDiskBudget + 1) + "\r\n\r\n" +
              std::string(kDiskBudget + 1, 'o'));
    Reply refused = over.read();
    EXPECT_TRUE(busy(refused, 503)) << refused.status;
    EXPECT_EQ(refused.body, "Service Unavailable\n");
    EXPECT_TRUE(over.closedByServer());

    // Bodies under way share the budget: two holding 12 KiB each leave no room for 10 KiB,
    // but for 6 KiB.
    EXPECT_TRUE(eventually([&] {
        auto a = partial(port, 20000, 12 * 1024), b = partial(port, 20000, 12 * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return post(port, std::string(10 * 1024, 'x')).status == 503 &&
               post(port, std::string(6 * 1024, 'y')).status == 200;
    }));
}

TEST_F(BodyBudgetTest, UploadsPerAddressAreLimitedBeforeTheBodyIsRead) {
    const int port = start();
    // Each held body is counted before the next is sent, so the probe cannot overtake one.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) held.push_back(counted(port, 1000, 10));
    Reply refused = announce(port);
    EXPECT_TRUE(busy(refused, 429)) << refused.status;
    EXPECT_EQ(refused.body, "Too Many Requests\n");
    // Requests without a body, and other addresses, go on.
    Client get(port);
    get.send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(get.read().status, 200);
    Client other(port, "127.0.0.2");
    other.send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nother");
    EXPECT_EQ(other.read().body, "other");

    // A body that has arrived no longer counts, even while its connection stays open.
    held[0]->send(std::string(990, 'h'));
    EXPECT_EQ(held[0]->read().status, 200);
    EXPECT_TRUE(eventually([&] { return post(port, "again").body == "again"; }));
}

TEST_F(BodyBudgetTest, BodiesThatCameWithTheirHeadAreNotUploadsUnderWay) {
    // One loop, one upload under way per address. While a handler holds the loop, requests
    // whose bodies came whole with their heads queue up; the loop then takes them all in
    // one turn, and none of them may be refused as an upload in progress.
    ServerOptions options;
    options.ioThreads = 1;
    options.maxUploadsPerAddress = 1;
    std::atomic<bool> holding{false};
    const int port = startServer(options, answeredAtOnce([&holding](Response& w, const Request& r) {
        if (r.path == "/hold") {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        echo(w, r);
    }));
    // Connections kept open, each waiting for its next request, as a client's pool keeps them.
    std::vector<std::unique_ptr<Client>> posts;
    for (int i = 0; i < 6; ++i) {
        posts.push_back(std::make_unique<Client>(port));
        posts.back()->send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_EQ(posts.back()->read().status, 200);
    }
    Client holder(port);
    holder.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the loop is held
    for (int i = 0; i < 6; ++i)
        posts[std::size_t(i)]->send("POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nbody-" +
                                    std::to_string(i));
    EXPECT_EQ(holder.read().status, 200);
    for (int i = 0; i < 6; ++i) {
        Reply r = posts[std::size_t(i)]->read();
        EXPECT_EQ(r.status, 200) << "request " << i;
        EXPECT_EQ(r.body, "body-" + std::to_string(i));
    }
}

// However a body ends (refused, timed out, its client gone), what it held comes back:
// afterwards the whole memory, disk and per-address allowance is there again.
TEST_F(BodyBudgetTest, EndedBodiesGiveEverythingBack) {
    const std::string small(1000, 's');  // more than two held bodies leave of the memory
    // Two bodies in memory at once, and beside them one as large as the disk allowance.
    auto everythingBack = [](int port) {
        return eventually([&] {
            auto a = partial(port, 4096, 4000), b = partial(port, 4096, 4000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string wholeDisk(kDiskBudget, 'd');
            if (post(port, wholeDisk).body != wholeDisk) return false;
            a->send(std::string(96, 'h'));
            b->send(std::string(96, 'h'));
            return a->read().header("x-spilled") == "0" && b->read().header("x-spilled") == "0";
        });
    };

    const int port = start();
    {  // refused for want of disk, and as one upload too many
        Client over(port);
        over.send("POST /over HTTP/1.1\r\nHost: t\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'o'));
        EXPECT_EQ(over.read().status, 503);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 4; ++i) held.push_back(counted(port, 1000, 10));
        EXPECT_TRUE(busy(announce(port), 429));
    }
    // Gone: the clients leave once the server holds all they sent (memory full, disk nearly).
    EXPECT_TRUE(eventually([&] {
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 2; ++i) held.push_back(partial(port, 4096, 4000));
        held.push_back(partial(port, 40000, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return post(port, small).header("x-spilled") == "1" &&
               post(port, std::string(kDiskBudget - 20000 + 1, 'x')).status == 503;
    }));
    EXPECT_TRUE(everythingBack(port));

    const int hasty = start(std::chrono::milliseconds(500));  // at least 500 bytes a window
    {                                                         // timed out: no more bytes after the first window
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 2; ++i) held.push_back(partial(hasty, 4096, 4000));
        held.push_back(partial(hasty, 40000, 20000));
        for (int i = 0; i < 4; ++i) held.push_back(partial(hasty, 1000, 600, "127.0.0.3"));
        for (auto& c : held) EXPECT_TRUE(c->closedByServer());
    }
    EXPECT_TRUE(everythingBack(hasty));
    EXPECT_TRUE(eventually([&] {
        std::vector<std::unique_ptr<Client>> uploads;
        for (int i = 0; i < 4; ++i) uploads.push_back(partial(hasty, 1000, 600, "127.0.0.3"));
        return std::all_of(uploads.begin(), uploads.end(), [](auto& c) {
            c->send(std::string(400, 'h'));
            return c->read().status == 200;
        });
    }));
}

// A free port on the loopback address.
int freePort() {
    int port = 0;
    ::close(listenSocket(0, port));
    return port;
}

Reply get(int port, const std::string& path, const std::string& headers = "", const char* from = nullptr) {
    Client c(port, from);
    c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    return c.read();
}

// The admin listener beside the public one: health answers, the metrics of the public
// requests, and nothing of the public handler.
class AdminListenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (port != 0) return;
        registry = new metrics::Registry;
        httpMetrics = new metrics::HttpMetrics(*registry);
        readiness = new Readiness;
        adminPort = freePort();
        ServerOptions options;
        options.metrics = httpMetrics;
        ASSERT_EQ(TrustedProxies::parse("127.0.0.2, 10.0.0.0/8", options.trustedProxies), "");
        options.errorHeaders = {{"Access-Control-Allow-Origin", "*"}};
        options.listeners.push_back(
            {.address = "127.0.0.1:" + std::to_string(adminPort), .handler = healthHandler(*readiness, *registry)});
        port = startServer(options);
    }

    static inline int port = 0;
    static inline int adminPort = 0;
    // Held for the life of the process, as the server thread is.
    static inline metrics::Registry* registry = nullptr;
    static inline metrics::HttpMetrics* httpMetrics = nullptr;
    static inline Readiness* readiness = nullptr;
};

TEST_F(AdminListenerTest, LivenessAndReadiness) {
    Reply live = get(adminPort, "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "ok\n");

    Reply starting = get(adminPort, "/readyz");  // no check has run yet
    EXPECT_EQ(starting.status, 503);
    EXPECT_EQ(starting.body, "starting\n");
    EXPECT_EQ(starting.header("content-type"), "text/plain; charset=utf-8");

    readiness->set(true);
    Reply ready = get(adminPort, "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ok\n");

    readiness->set(false, "database unreachable: connection refused");
    Reply lost = get(adminPort, "/readyz");
    EXPECT_EQ(lost.status, 503);
    EXPECT_EQ(lost.body, "database unreachable: connection refused\n");
    EXPECT_EQ(lost.header("access-control-allow-origin"), "");  // no public error headers
    EXPECT_EQ(get(adminPort, "/livez").status, 200);            // alive all the same
}

TEST_F(AdminListenerTest, OtherPathsAre404AndThePublicHandlerIsNotReached) {
    for (const char* path : {"/", "/up", "/metrics/", "/livez/", "/api/login", "/readyz/x"}) {
        Reply r = get(adminPort, path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.header("x-path"), "") << path;
    }
    Client c(adminPort);
    c.send("POST /livez HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(c.read().status, 404);
    // And the public listener has no health or metrics paths of its own.
    EXPECT_EQ(get(port, "/metrics").header("x-path"), "/metrics");
}

TEST_F(AdminListenerTest, MetricsCountThePublicRequests) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port, "/counted").status, 200);
    // A closed keep-alive connection wakes its session, which counts a request begun until it
    // reads the end: the figures are read once that is over.
    Reply m;
    eventually([&] {
        m = get(adminPort, "/metrics");
        return m.body.find("pawlert_http_requests_in_flight 0\n") != std::string::npos;
    });
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The echo handler has no route table: its requests count as "other".
    EXPECT_NE(m.body.find("pawlert_http_requests_total{route=\"other\",status=\"200\"} "), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("pawlert_http_request_duration_seconds_count{route=\"other\"} "), std::string::npos);
    EXPECT_NE(m.body.find("pawlert_http_queue_length{lane=\"work\"} 0\n"), std::string::npos);
    EXPECT_NE(m.body.find("pawlert_http_requests_in_flight 0\n"), std::string::npos);
    EXPECT_EQ(m.body.find("/counted"), std::string::npos);  // raw paths never become labels
}

TEST_F(AdminListenerTest, ClientAddressFromTrustedProxiesOnly) {
    const std::string forwarded = "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n";
    EXPECT_EQ(get(port, "/who", forwarded, "127.0.0.2").header("x-client"), "203.0.113.9");
    EXPECT_EQ(get(port, "/who", forwarded, "127.0.0.3").header("x-client"), "127.0.0.3");
    EXPECT_EQ(get(port, "/who", "", "127.0.0.2").header("x-client"), "127.0.0.2");
}

TEST(Serve, StopsInOrderOnSignal) {
    int stopPort = 0;
    ::close(listenSocket(0, stopPort));
    std::atomic<bool> inHandler{false};
    Handler slow = [&](Response& w, const Request& r) -> core::Task<void> {
        if (r.path == "/slow") {
            inHandler = true;
            const core::TaskEnv* env = co_await core::currentEnv{};
            co_await env->loop->sleep(std::chrono::milliseconds(400));
        }
        w.body = "done " + r.path;
    };
    ServerOptions options;
    options.port = std::to_string(stopPort);
    options.stopOnSignals = true;
    options.shutdownGrace = std::chrono::seconds(3);
    metrics::Registry registry;
    Readiness readiness;
    readiness.set(true);
    const int adminPort = freePort();
    options.listeners.push_back(
        {.address = "127.0.0.1:" + std::to_string(adminPort), .handler = healthHandler(readiness, registry)});
    options.onStop = [&] { readiness.stopping(); };
    auto served = std::async(std::launch::async, [&] { return serve(options, slow); });

    std::unique_ptr<Client> idle;
    for (int i = 0; i < 200; ++i) {  // up, and an idle kept-alive connection
        idle = std::make_unique<Client>(stopPort);
        idle->send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
        if (idle->read().status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto busy = std::make_unique<Client>(stopPort);
    busy->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get(adminPort, "/readyz").status, 200);
    ::kill(::getpid(), SIGTERM);
    // While the request in flight finishes, balancers are told to send no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Reply stopping = get(adminPort, "/readyz");
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.body, "stopping\n");

    Reply r = busy->read();  // the request in flight finishes, and its connection closes
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done /slow");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(busy->closedByServer());
    EXPECT_TRUE(idle->closedByServer());
    ASSERT_EQ(served.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(served.get(), "");
    EXPECT_FALSE(Client(stopPort).connected());
}

TEST(Serve, ReportsListenFailures) {
    ServerOptions options;
    for (const char* bad : {"abc", "99999", "", "80x"}) {
        options.port = bad;
        EXPECT_NE(serve(options, answeredAtOnce(echo)), "") << bad;
    }
    int taken = 0;
    int fd = listenSocket(0, taken);
    ASSERT_GE(fd, 0);
    options.port = std::to_string(taken);
    std::string err = serve(options, answeredAtOnce(echo));
    ::close(fd);
    EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
}

}  // namespace
}  // namespace pawlert
