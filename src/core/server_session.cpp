#include "core/server_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/request_parser.hpp"
#include "core/static_files.hpp"
#include "core/text.hpp"
#include "core/event_loop.hpp"

#include "core/server_files.hpp"
#include "core/server_framing.hpp"

namespace pawlert::server_internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After a reply that closes the connection, this much unread input is drained so that
// closing does not reset the connection before the client has read the reply (and for at
// most kLingerTime).
constexpr std::size_t kDrainLimit = 256 * 1024;
// Largest body a request to an extra listener may bring.
constexpr std::uint64_t kExtraBodyLimit = 64 * 1024;

// The peer's address, an IPv4-mapped one as plain IPv4.
asio::ip::address peerAddress(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr;
}

std::string formatAddress(const tcp::endpoint& ep) {
    auto addr = peerAddress(ep);
    return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                        : fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// One connection: read a request, run the handler, write the reply, repeat while the
// connection stays open. All of it runs on its loop's thread.
class Session : public std::enable_shared_from_this<Session>, public FileConnection {
public:
    // extra: a connection of an extra listener (see ExtraListener).
    Session(tcp::socket socket, Loop& loop, const ServerOptions& options, const Handler& handler,
            Connections& connections, bool extra)
        : socket_(std::move(socket)),
          loop_(loop),
          options_(options),
          handler_(handler),
          connections_(connections),
          extra_(extra),
          metrics_(extra ? nullptr : options.metrics) {}

    ~Session() {
        endUpload();
        if (std::exchange(inFlight_, false)) metrics_->inFlight.add(-1);
        loop_.sessions.erase(this);
        (extra_ ? connections_.extraOpen : connections_.open).fetch_sub(1);
    }

    // The count is already raised for this connection by the listener. Runs on the loop; a
    // stop that began earlier has set the flag before its walk of this loop was queued.
    void start() {
        loop_.sessions.insert(this);
        stopping_ = connections_.stopping && !extra_;
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            remoteAddr_ = formatAddress(peer);
            peer_ = peerAddress(peer).to_string();
        }
        if (stopping_) return;
        readHeader();
    }

    // Orderly stop: a connection waiting for its next request is closed now; one with a
    // request in progress closes after its reply.
    void stop() {
        if (extra_) return;
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            self->keepAlive_ = false;
            if (self->phase_ == Phase::idle || self->phase_ == Phase::linger ||
                (self->phase_ == Phase::header && self->buffer_.size() == 0))
                self->close();
        });
    }

    // Called by the loop's periodic check, on the loop's thread.
    void checkDeadline(std::chrono::steady_clock::time_point now) {
        if (deadline_ <= now) onTimeout();
    }

private:
    enum class Phase { idle, header, body, handler, write, linger };

    // One deadline per connection, for whatever it is waiting on now.
    void arm(Phase phase, std::chrono::milliseconds timeout) {
        phase_ = phase;
        deadline_ = std::chrono::steady_clock::now() + timeout;
    }

    void disarm(Phase phase) {
        phase_ = phase;
        deadline_ = std::chrono::steady_clock::time_point::max();
    }

    void onTimeout() {
        if (phase_ == Phase::body) {
            // Enough of the body arrived during the last window: give it another.
            const std::uint64_t received = parser_->bodyBytes();
            const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(options_.bodyWindow).count();
            if (received - bodyMark_ >= std::uint64_t(options_.bodyMinRate) * std::uint64_t(window) / 1000) {
                bodyMark_ = received;
                return arm(Phase::body, options_.bodyWindow);
            }
        }
        close();
    }

    void close() {
        deadline_ = std::chrono::steady_clock::time_point::max();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Waits for the next request: with nothing buffered the connection is idle until its
    // first byte comes, then the head has its own deadline.
    void readHeader() {
        if (stopping_) return close();
        if (buffer_.size() > 0) return readHeaderNow();
        arm(Phase::idle, options_.idleTimeout);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (!ec) self->readHeaderNow();
        });
    }

    void readHeaderNow() {
        arm(Phase::header, options_.headerTimeout);
        admission_ = Admission{};
        if (metrics_) {
            requestStart_ = std::chrono::steady_clock::now();
            if (!std::exchange(inFlight_, true)) metrics_->inFlight.add(1);
        }
        req_.remoteAddr = remoteAddr_;
        parser_.emplace(req_, options_.bodyMemoryBytes, &connections_.bodies);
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
        keepAlive_ = parser_->keep_alive() && !stopping_;
        req_.clientAddr = clientAddress();
        if (extra_)
            admission_ = Admission{kExtraBodyLimit};
        else
            admission_ = options_.admit ? options_.admit(req_) : Admission{};
        if (admission_.maxBody > 0 && admission_.maxBody < options_.maxBodyBytes) {
            // The route's own limit: a declared length over it is refused unread, a chunked
            // body as soon as it passes it.
            if (auto length = parser_->content_length(); length && *length > admission_.maxBody)
                return fail(413, "Request Entity Too Large");
            parser_->body_limit(admission_.maxBody);
        }
        if (parser_->is_done()) return handle();
        // A body that came whole with its head is read from the buffer at once; one still on
        // its way is counted against its client's uploads until it has arrived.
        if (auto length = parser_->content_length(); length && buffer_.size() >= *length) return readBody();
        if (!connections_.uploads.enter(req_.clientAddr)) return fail(429, "Too Many Requests");
        uploadAddr_ = req_.clientAddr;
        uploading_ = true;
        if (parser_->version() >= 11 && iequals(req_.header("Expect"), "100-continue")) {
            arm(Phase::write, options_.writeTimeout);
            asio::async_write(socket_, asio::buffer(kContinue),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (!ec) self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        bodyMark_ = 0;
        arm(Phase::body, options_.bodyWindow);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec) {
        endUpload();
        if (ec == http::error::body_limit) return fail(413, "Request Entity Too Large");
        if (req_.body.overBudget()) {
            if (metrics_) metrics_->refused(metrics::Overload::BodyBudget);
            return fail(503, "Service Unavailable");
        }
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

    void endUpload() {
        if (std::exchange(uploading_, false)) connections_.uploads.leave(uploadAddr_);
    }

    // The peer, or with trusted proxies what they report in X-Forwarded-For.
    std::string clientAddress() const {
        if (options_.trustedProxies.empty()) return peer_;
        std::vector<std::string_view> forwarded;
        for (const Header& h : req_.headers)
            if (iequals(h.name, "X-Forwarded-For")) forwarded.push_back(h.value);
        return options_.trustedProxies.clientAddress(peer_, forwarded);
    }

    // Counts the request being answered with its route (or with the requests no route serves).
    void countReply() {
        if (!std::exchange(inFlight_, false)) return;
        metrics_->inFlight.add(-1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - requestStart_).count();
        (admission_.metrics ? *admission_.metrics : metrics_->other()).record(res_.status, seconds);
    }

    // A reply of the server's own (no handler sees these requests): plain text with the
    // error headers; a refusal the client may retry shortly says when.
    void errorReply(int status, std::string_view message) {
        res_ = Response{};
        if (!extra_) res_.headers = options_.errorHeaders;
        if (status == 429 || status == 503) res_.set("Retry-After", "1");
        writeError(res_, status, message);
    }

    // Answers and closes; what the request held (its body) is given back first.
    void fail(int status, std::string_view message) {
        req_ = Request{};
        errorReply(status, message);
        keepAlive_ = false;
        write(11, false);
    }

    // Runs the handler on this loop as a coroutine; the reply is written when its task
    // completes. Beyond the loop's cap on requests in flight, a request is answered 503 at once.
    void handle() {
        disarm(Phase::handler);
        if (!extra_ && loop_.inFlight >= options_.maxInFlightPerLoop) {
            if (metrics_) metrics_->refused(metrics::Overload::WorkQueue);
            errorReply(503, "Service Unavailable");
            return finish();
        }
        ++loop_.inFlight;
        core::Task<void> task;
        try {
            task = handler_(res_, req_);
        } catch (...) {
            return ended(std::current_exception());
        }
        // The callback holds the session until the task is over; it runs on this loop.
        core::spawn(std::move(task).in(&loop_.env),
                    [self = shared_from_this()](core::Outcome<void> out) { self->ended(out.error); });
    }

    void ended(std::exception_ptr error) {
        --loop_.inFlight;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const core::Overloaded& e) {
                if (metrics_)
                    metrics_->refused(e.pool() == core::Overloaded::Pool::Password ? metrics::Overload::PasswordQueue
                                                                                   : metrics::Overload::WorkQueue);
                errorReply(503, "Service Unavailable");
            } catch (const std::exception& e) {
                serverError(e.what());
            } catch (...) {
                serverError("unknown exception");
            }
        }
        finish();
    }

    void finish() {
        int version = parser_->version();
        bool head = req_.method == "HEAD";
        req_ = Request{};  // release the body (and its temporary file) before writing
        write(version, head);
    }

    void serverError(std::string_view what) {
        log::processQueued(fmt::format("http: panic serving {}: {}", remoteAddr_, what));
        errorReply(500, "Internal Server Error");
    }

    void write(int version, bool headRequest) {
        countReply();
        if (connections_.stopping && !extra_) {  // the last reply on this connection
            stopping_ = true;
            keepAlive_ = false;
        }
        const bool bodyAllowed = frameReply(head_, res_, version, keepAlive_, bodyLength());
        const bool sendBody = bodyAllowed && !headRequest;
        std::size_t bodySize = sendBody && !res_.file ? res_.body.size() : 0;
        if (!sendBody) res_.file.reset();
        arm(Phase::write, options_.writeTimeout);
        if (res_.file) return files_.write(head_, *res_.file, remoteAddr_);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(res_.body.data(), bodySize)};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    std::uint64_t bodyLength() const { return res_.file ? std::uint64_t(res_.file->size()) : res_.body.size(); }

    // What the file replies need of the connection (see FileWriter).
    tcp::socket& socket() override { return socket_; }
    std::shared_ptr<FileConnection> hold() override { return shared_from_this(); }
    void armWrite() override { arm(Phase::write, options_.writeTimeout); }
    void fileWritten(error_code ec) override { onWrite(ec); }
    void closeConnection() override { close(); }

    void onWrite(error_code ec) {
        res_ = Response{};
        if (ec) return close();
        if (keepAlive_ && !stopping_) return readHeader();
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (stopping_) return close();
        drained_ = 0;
        arm(Phase::linger, kLingerTime);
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
    Loop& loop_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    const ServerOptions& options_;
    const Handler& handler_;
    Connections& connections_;
    Admission admission_;
    Phase phase_ = Phase::header;
    std::uint64_t bodyMark_ = 0;  // body bytes received when the current window began
    bool stopping_ = false;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request req_;
    Response res_;
    std::string head_;  // status line and header fields of the reply being written
    FileWriter files_{*this};
    std::string remoteAddr_;
    std::string peer_;        // the peer's address without its port
    std::string uploadAddr_;  // the address the body being received is counted under
    bool uploading_ = false;  // counted in connections_.uploads
    const bool extra_;
    metrics::HttpMetrics* const metrics_;  // none on extra listeners
    bool inFlight_ = false;                // a request begun and not yet answered is counted
    std::chrono::steady_clock::time_point requestStart_;
    bool keepAlive_ = false;
    std::size_t drained_ = 0;
};

namespace {

// The loop's sessions, each held while the caller walks them: a session may close meanwhile.
// On the loop's thread.
std::vector<std::shared_ptr<Session>> holdSessions(const Loop& loop) {
    std::vector<std::shared_ptr<Session>> sessions;
    sessions.reserve(loop.sessions.size());
    for (Session* s : loop.sessions)
        if (auto session = s->weak_from_this().lock()) sessions.push_back(std::move(session));
    return sessions;
}

}  // namespace

void startSession(tcp::socket socket, Loop& loop, const ServerOptions& options, const Handler& handler,
                  Connections& connections, bool extra) {
    std::make_shared<Session>(std::move(socket), loop, options, handler, connections, extra)->start();
}

void stopSessions(const Loop& loop) {
    for (auto& session : holdSessions(loop)) session->stop();
}

void checkSessionDeadlines(const Loop& loop, std::chrono::steady_clock::time_point now) {
    for (auto& session : holdSessions(loop)) session->checkDeadline(now);
}

}  // namespace pawlert::server_internal
