#include "core/server.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/static_files.hpp"

namespace pawlert {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After a reply that closes the connection, this much unread input is drained so that
// closing does not reset the connection before the client has read the reply.
constexpr std::size_t kDrainLimit = 256 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Splits a request target into its percent-decoded path and its raw query. Targets come
// in three forms: origin form "/path?query"; absolute form "http://host/path?query" (the
// path and query are used, "/" when the path is empty); and "*", which names the server
// itself and is accepted only with OPTIONS (its path is "*").
bool splitTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery) {
    if (target == "*") {
        if (method != "OPTIONS") return false;
        path = "*";
        return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!startsWithNoCase(target, scheme)) continue;
        std::string_view rest = target.substr(scheme.size());
        std::size_t end = rest.find_first_of("/?");
        if (end == 0) return false;  // no host
        std::string origin = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
        if (origin.front() == '?') origin.insert(0, "/");
        return splitTarget(method, origin, path, rawQuery);
    }
    if (target.empty() || target.front() != '/') return false;
    auto q = target.find('?');
    if (q != std::string_view::npos) rawQuery.assign(target.substr(q + 1));
    std::string_view raw = target.substr(0, q);
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path.push_back(raw[i]);
            continue;
        }
        int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
        int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
        if (lo < 0) return false;
        path.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool isToken(std::string_view s) {
    static constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 127 || separators.find(char(c)) != std::string_view::npos) return false;
    return true;
}

// The Date header value, formatted once per second per thread.
const std::string& currentDate() {
    thread_local long long second = -1;
    thread_local std::string text;
    long long now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = httpDate(now);
    }
    return text;
}

std::string formatAddress(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                        : fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Parses a request straight into a Request: header fields in order, the body through
// Body::append so large bodies spill to a temporary file.
class RequestParser : public http::basic_parser<true> {
public:
    RequestParser(Request& req, std::size_t memoryLimit) : req_(req), memoryLimit_(memoryLimit) {}
    int version() const { return version_; }
    bool storeFailed() const { return storeFailed_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        version_ = version;
        if (!splitTarget(req_.method, req_.target, req_.path, req_.rawQuery)) ec = http::error::bad_target;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        if (!is_header_done())  // chunked trailers are dropped
            req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view data, error_code& ec) override { return store(data, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        return store(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t store(beast::string_view data, error_code& ec) {
        if (req_.body.append(data.data(), data.size(), memoryLimit_)) return data.size();
        storeFailed_ = true;
        ec = std::make_error_code(std::errc::io_error);
        return 0;
    }

    Request& req_;
    std::size_t memoryLimit_;
    int version_ = 11;
    bool storeFailed_ = false;
};

// One connection: read a request, run the handler, write the reply, repeat while the
// connection stays open. Its operations run one at a time on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ServerOptions& options, const Handler& handler)
        : socket_(std::move(socket)), options_(options), handler_(handler) {}

    void start() {
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) remoteAddr_ = formatAddress(peer);
        readHeader();
    }

private:
    void readHeader() {
        req_.remoteAddr = remoteAddr_;
        parser_.emplace(req_, options_.bodyMemoryBytes);
        parser_->header_limit(std::uint32_t(std::min<std::size_t>(options_.maxHeaderBytes, UINT32_MAX)));
        parser_->body_limit(std::uint64_t(options_.maxBodyBytes));
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(error_code ec) {
        if (ec == http::error::header_limit) return fail(431, "Request Header Fields Too Large");
        // A declared Content-Length over the limit: refused before any of the body is read.
        if (ec == http::error::body_limit) return fail(413, "Request Entity Too Large");
        if (ec) return failParse(ec);
        keepAlive_ = parser_->keep_alive();
        if (parser_->is_done()) return handle();
        if (parser_->version() >= 11 && iequals(req_.header("Expect"), "100-continue")) {
            asio::async_write(socket_, asio::buffer(kContinue),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (!ec) self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec) {
        if (ec == http::error::body_limit) return fail(413, "Request Entity Too Large");
        if (parser_->storeFailed()) return fail(500, "Internal Server Error");
        if (ec) return failParse(ec);
        handle();
    }

    // Malformed input is answered 400; a peer that went away is simply dropped.
    void failParse(error_code ec) {
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            fail(400, "Bad Request");
    }

    void fail(int status, std::string_view message) {
        res_ = Response{};
        res_.headers = options_.errorHeaders;
        writeError(res_, status, message);
        keepAlive_ = false;
        write(11, false);
    }

    void handle() {
        try {
            handler_(res_, req_);
        } catch (const std::exception& e) {
            serverError(e.what());
        } catch (...) {
            serverError("unknown exception");
        }
        int version = parser_->version();
        bool head = req_.method == "HEAD";
        req_ = Request{};  // release the body (and its temporary file) before writing
        write(version, head);
    }

    void serverError(std::string_view what) {
        log::startup(fmt::format("http: panic serving {}: {}", remoteAddr_, what));
        res_ = Response{};
        res_.headers = options_.errorHeaders;
        writeError(res_, 500, "Internal Server Error");
    }

    void write(int version, bool headRequest) {
        head_.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        fmt::format_to(std::back_inserter(head_), "{} {}\r\n", res_.status,
                       http::obsolete_reason(http::int_to_status(unsigned(res_.status))));
        bool hasDate = false, hasType = false;
        for (const auto& h : res_.headers) {
            // Framing is ours; names that are not tokens could not be parsed by the client.
            if (!isToken(h.name) || iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
                iequals(h.name, "Connection"))
                continue;
            hasDate = hasDate || iequals(h.name, "Date");
            hasType = hasType || iequals(h.name, "Content-Type");
            head_.append(h.name).append(": ");
            for (char c : h.value) head_.push_back(c == '\r' || c == '\n' ? ' ' : c);  // no header injection
            head_.append("\r\n");
        }
        if (!hasDate) head_.append("Date: ").append(currentDate()).append("\r\n");
        const bool bodyAllowed = res_.status >= 200 && res_.status != 204 && res_.status != 304;
        if (bodyAllowed) {
            if (!hasType && !res_.body.empty())
                head_.append("Content-Type: ").append(sniffContentType(res_.body)).append("\r\n");
            fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", res_.body.size());
        }
        if (!keepAlive_)
            head_.append("Connection: close\r\n");
        else if (version == 10)
            head_.append("Connection: keep-alive\r\n");
        head_.append("\r\n");

        std::size_t bodySize = bodyAllowed && !headRequest ? res_.body.size() : 0;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(res_.body.data(), bodySize)};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(error_code ec) {
        res_ = Response{};
        if (ec) return;
        if (keepAlive_) return readHeader();
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        drained_ = 0;
        drain();
    }

    // Reads and discards input until the client closes (or the limit is reached); the
    // session, and with it the socket, ends when no operation is left.
    void drain() {
        buffer_.consume(buffer_.size());
        socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (!ec && self->drained_ < kDrainLimit) self->drain();
        });
    }

    tcp::socket socket_;
    const ServerOptions& options_;
    const Handler& handler_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request req_;
    Response res_;
    std::string head_;  // status line and header fields of the reply being written
    std::string remoteAddr_;
    bool keepAlive_ = false;
    std::size_t drained_ = 0;
};

// A system error as Go words it: "address already in use".
std::string errorText(const error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

class Listener {
public:
    Listener(asio::io_context& ioc, const ServerOptions& options, const Handler& handler)
        : ioc_(ioc), acceptor_(ioc), retry_(ioc), options_(options), handler_(handler) {}

    // Binds all interfaces (IPv6 with IPv4-mapped addresses, else IPv4). Returns "" or the error.
    std::string listen(const std::string& port) {
        unsigned number = 0;
        auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || perr != std::errc() || p != port.data() + port.size() || number > 65535)
            return fmt::format("listen tcp: address {}: invalid port", port);

        error_code ec;
        tcp::endpoint endpoint(asio::ip::address_v6::any(), std::uint16_t(number));
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            error_code ignored;
            acceptor_.close(ignored);
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), std::uint16_t(number));
            acceptor_.open(endpoint.protocol(), ec);
            if (ec) return fmt::format("listen tcp :{}: socket: {}", port, errorText(ec));
        }
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (ec) return fmt::format("listen tcp :{}: bind: {}", port, errorText(ec));
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fmt::format("listen tcp :{}: listen: {}", port, errorText(ec));
        return {};
    }

    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
            if (!ec) {
                std::make_shared<Session>(std::move(socket), options_, handler_)->start();
                return accept();
            }
            // Out of descriptors and similar: back off briefly instead of spinning or giving up.
            retry_.expires_after(std::chrono::milliseconds(10));
            retry_.async_wait([this](error_code) { accept(); });
        });
    }

private:
    asio::io_context& ioc_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const ServerOptions& options_;
    const Handler& handler_;
};

}  // namespace

std::string serve(const ServerOptions& options, Handler handler) {
    const std::size_t threads = std::max<std::size_t>(options.threads, 1);
    asio::io_context ioc{int(threads)};
    Listener listener(ioc, options, handler);
    if (std::string err = listener.listen(options.port); !err.empty()) return err;
    listener.accept();

    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return "http: server stopped";
}

}  // namespace pawlert
