#include "core/server.hpp"

#include <sys/sendfile.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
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
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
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
#include "core/work_pool.hpp"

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
// ... and for at most this long.
constexpr std::chrono::seconds kLingerTime{5};
// File bodies go to the socket in pieces of at most this size, so one fast reader does not
// hold a connection thread for a whole large file.
constexpr std::size_t kSendfileChunk = 1024 * 1024;
// Scheduling priority (nice value) of the password lane's threads.
constexpr int kPasswordNiceness = 10;
// Largest body a request to an extra listener may bring.
constexpr std::uint64_t kExtraBodyLimit = 64 * 1024;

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

class Session;

// The pools handlers run on, by lane.
struct Lanes {
    WorkPool work;
    WorkPool password;
    WorkPool& of(Lane lane) { return lane == Lane::Password ? password : work; }
};

// One event loop: a connection belongs to one loop for its whole life and all of its work
// runs on that loop's thread, so a request's steps never wait for another thread to take them
// (handlers that may block still go to a pool, see Lanes). The loop's sessions are in a list
// that a periodic check walks for passed deadlines, so setting a deadline is only storing a
// time, not rearming a timer; an orderly stop walks it too.
struct Loop {
    std::unordered_set<Session*> sessions;  // touched on the loop's thread only
    asio::io_context ioc{1};                // run by one thread
    asio::steady_timer tick{ioc};
    asio::executor_work_guard<asio::io_context::executor_type> keep{ioc.get_executor()};
};

// Bodies being received, counted per client address.
class UploadsByAddress {
public:
    explicit UploadsByAddress(std::size_t limit) : limit_(limit) {}

    // Counts one more for the address; false (nothing counted) when it has its limit already.
    bool enter(const std::string& address) {
        std::lock_guard lock(mutex_);
        std::size_t& n = counts_[address];
        if (n >= limit_) return false;
        ++n;
        return true;
    }

    void leave(const std::string& address) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(address);
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

// What the sessions of all loops share: the open-connection count, the stop flag, and what
// request bodies may hold.
struct Connections {
    explicit Connections(const ServerOptions& options)
        : bodies(options.bodyMemoryBudget, options.bodyDiskBudget), uploads(options.maxUploadsPerAddress) {}

    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> extraOpen{0};  // on extra listeners, which a stop does not wait for
    std::atomic<bool> stopping{false};
    BodyBudget bodies;
    UploadsByAddress uploads;
};

// One connection: read a request, run the handler, write the reply, repeat while the
// connection stays open. All of it runs on its loop's thread, except the handlers given to a
// lane's pool.
class Session : public std::enable_shared_from_this<Session> {
public:
    // extra: a connection of an extra listener (see ExtraListener).
    Session(tcp::socket socket, Loop& loop, const ServerOptions& options, const Handler& handler,
            Connections& connections, Lanes& lanes, bool extra)
        : socket_(std::move(socket)),
          loop_(loop),
          options_(options),
          handler_(handler),
          connections_(connections),
          lanes_(lanes),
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
            admission_ = Admission{Lane::Inline, kExtraBodyLimit};
        else
            admission_ = options_.admit ? options_.admit(req_) : Admission{Lane::Work, 0};
        if (admission_.maxBody > 0 && admission_.maxBody < options_.maxBodyBytes) {
            // The route's own limit: a declared length over it is refused unread, a chunked
            // body as soon as it passes it.
            if (auto length = parser_->content_length(); length && *length > admission_.maxBody)
                return fail(413, "Request Entity Too Large");
            parser_->body_limit(admission_.maxBody);
        }
        if (parser_->is_done()) return handle();
        // The body is counted against its client's uploads until it has arrived.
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

    // Runs the handler in the request's lane; the reply is written back on the connection's
    // strand. A lane with a full queue is answered 503 at once.
    void handle() {
        disarm(Phase::handler);
        if (admission_.lane == Lane::Inline) {
            runHandler();
            return finish();
        }
        // The job hands its reference on to the loop, so the session always ends on the loop's
        // thread (its destructor edits the loop's list).
        bool taken = lanes_.of(admission_.lane).tryPost([self = shared_from_this()]() mutable {
            self->runHandler();
            auto executor = self->socket_.get_executor();
            asio::post(executor, [self = std::move(self)] { self->finish(); });
        });
        if (taken) return;
        if (metrics_)
            metrics_->refused(admission_.lane == Lane::Password ? metrics::Overload::PasswordQueue
                                                                : metrics::Overload::WorkQueue);
        errorReply(503, "Service Unavailable");
        finish();
    }

    void runHandler() {
        try {
            handler_(res_, req_);
        } catch (const std::exception& e) {
            serverError(e.what());
        } catch (...) {
            serverError("unknown exception");
        }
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
            fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", bodyLength());
        }
        if (!keepAlive_)
            head_.append("Connection: close\r\n");
        else if (version == 10)
            head_.append("Connection: keep-alive\r\n");
        head_.append("\r\n");

        const bool sendBody = bodyAllowed && !headRequest;
        std::size_t bodySize = sendBody && !res_.file ? res_.body.size() : 0;
        if (!sendBody) res_.file.reset();
        filePos_ = 0;
        arm(Phase::write, options_.writeTimeout);
        if (res_.file) return writeFileHead();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(res_.body.data(), bodySize)};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    // The head of a file reply goes out with MSG_MORE, so that the kernel sends it together
    // with the first piece of the file instead of in a packet of its own (an empty body has no
    // piece to wait for). What the socket does not take at once is written the ordinary way.
    void writeFileHead() {
        if (!nonBlocking()) return onWrite(asio::error::bad_descriptor);
        const int flags = MSG_NOSIGNAL | (bodyLength() > 0 ? MSG_MORE : 0);
        std::size_t sent = 0;
        while (sent < head_.size()) {
            const ssize_t n = ::send(socket_.native_handle(), head_.data() + sent, head_.size() - sent, flags);
            if (n > 0) {
                sent += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return close();  // the client left
        }
        if (sent == head_.size()) return writeFile();
        asio::async_write(socket_, asio::buffer(head_.data() + sent, head_.size() - sent),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->onWrite(ec);
                              self->writeFile();
                          });
    }

    // File replies call the socket directly: it must not block (once per connection).
    bool nonBlocking() {
        if (nonBlocking_) return true;
        error_code ec;
        socket_.native_non_blocking(true, ec);
        nonBlocking_ = !ec;
        return nonBlocking_;
    }

    std::uint64_t bodyLength() const { return res_.file ? std::uint64_t(res_.file->size()) : res_.body.size(); }

    // Sends a file body from the file straight to the socket (sendfile), and the texts between
    // the pieces of a multi-range reply with ordinary writes. Nothing of the file passes
    // through memory, and a slow reader holds only its socket buffer; every wait for the
    // socket has the write deadline.
    void writeFile() {
        if (!nonBlocking()) return onWrite(asio::error::bad_descriptor);
        for (;;) {
            const ReplyFile& file = *res_.file;
            std::int64_t pos = filePos_;  // within the part found below
            const ReplyFile::Part* part = nullptr;
            for (const ReplyFile::Part& p : file.parts) {
                const std::int64_t size = std::int64_t(p.text.size()) + p.length;
                if (pos < size) {
                    part = &p;
                    break;
                }
                pos -= size;
            }
            if (!part) return onWrite({});
            const std::int64_t textSize = std::int64_t(part->text.size());
            if (pos < textSize) {
                const std::int64_t n = textSize - pos;
                arm(Phase::write, options_.writeTimeout);
                asio::async_write(socket_, asio::buffer(part->text.data() + pos, std::size_t(n)),
                                  [self = shared_from_this(), n](error_code ec, std::size_t) {
                                      if (ec) return self->onWrite(ec);
                                      self->filePos_ += n;
                                      self->writeFile();
                                  });
                return;
            }
            const std::int64_t done = pos - textSize;
            off_t offset = off_t(part->offset + done);
            const auto want = std::size_t(std::min<std::int64_t>(part->length - done, kSendfileChunk));
            const ssize_t n = ::sendfile(socket_.native_handle(), file.fd, &offset, want);
            if (n > 0) {
                filePos_ += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm(Phase::write, options_.writeTimeout);
                socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
                    if (ec) return self->onWrite(ec);
                    self->writeFile();
                });
                return;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return close();  // the client left
            // The file cannot be read or got shorter. The length is already sent: all that is
            // left is to cut the connection.
            log::processQueued(fmt::format("http: reading a file for {} failed", remoteAddr_));
            return close();
        }
    }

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
    Lanes& lanes_;
    Admission admission_;
    Phase phase_ = Phase::header;
    std::uint64_t bodyMark_ = 0;  // body bytes received when the current window began
    bool stopping_ = false;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request req_;
    Response res_;
    std::string head_;  // status line and header fields of the reply being written
    std::int64_t filePos_ = 0;
    std::string remoteAddr_;
    std::string peer_;        // the peer's address without its port
    std::string uploadAddr_;  // the address the body being received is counted under
    bool uploading_ = false;  // counted in connections_.uploads
    const bool extra_;
    metrics::HttpMetrics* const metrics_;  // none on extra listeners
    bool inFlight_ = false;                // a request begun and not yet answered is counted
    std::chrono::steady_clock::time_point requestStart_;
    bool keepAlive_ = false;
    bool nonBlocking_ = false;
    std::size_t drained_ = 0;
};

// The loop's sessions, each held while the caller walks them: a session may close meanwhile.
// On the loop's thread.
std::vector<std::shared_ptr<Session>> holdSessions(const Loop& loop) {
    std::vector<std::shared_ptr<Session>> sessions;
    sessions.reserve(loop.sessions.size());
    for (Session* s : loop.sessions)
        if (auto session = s->weak_from_this().lock()) sessions.push_back(std::move(session));
    return sessions;
}

// A system error as Go words it: "address already in use".
std::string errorText(const error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

class Listener {
public:
    // extra: an extra listener's (see ExtraListener), with its own cap on connections.
    Listener(std::vector<std::unique_ptr<Loop>>& loops, const ServerOptions& options, const Handler& handler,
             Connections& connections, Lanes& lanes, const ExtraListener* extra = nullptr)
        : loops_(loops),
          acceptor_(loops.front()->ioc),
          retry_(loops.front()->ioc),
          options_(options),
          handler_(handler),
          connections_(connections),
          lanes_(lanes),
          extra_(extra),
          open_(extra ? connections.extraOpen : connections.open),
          maxConnections_(extra ? extra->maxConnections : options.maxConnections) {}

    // Binds "host:port", "[v6]:port" or ":port" (all interfaces). Returns "" or the error.
    std::string listenOn(const std::string& address) {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return fmt::format("listen tcp {}: missing port in address", address);
        std::string host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        if (host.empty()) return listen(port);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        error_code ec;
        tcp::resolver resolver(loops_.front()->ioc);
        auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) return fmt::format("listen tcp {}: {}", address, errorText(ec));
        const tcp::endpoint endpoint = found.begin()->endpoint();
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fmt::format("listen tcp {}: bind: {}", address, errorText(ec));
        return {};
    }

    // Binds all interfaces (IPv6 with IPv4-mapped addresses, else IPv4). Returns "" or the error.
    std::string listen(const std::string& port) {
        unsigned number = 0;
        if (!parseWhole(port, number) || number > 65535)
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

    // New connections go to the loops in turn.
    void accept() {
        Loop& loop = *loops_[next_];
        acceptor_.async_accept(loop.ioc, [this, &loop](error_code ec, tcp::socket socket) {
            if (!acceptor_.is_open()) return;  // stopped
            if (!ec) {
                next_ = (next_ + 1) % loops_.size();
                if (open_.fetch_add(1) < maxConnections_) {
                    auto session = std::make_shared<Session>(std::move(socket), loop, options_, handler_, connections_,
                                                             lanes_, extra_ != nullptr);
                    asio::post(loop.ioc, [session] { session->start(); });
                } else {
                    refuse(socket);
                }
                return accept();
            }
            // Out of descriptors and similar: back off briefly instead of spinning or giving up.
            retry_.expires_after(std::chrono::milliseconds(10));
            retry_.async_wait([this](error_code) { accept(); });
        });
    }

    // Stops accepting and asks every connection to stop (see Session::stop).
    void stop() {
        asio::post(acceptor_.get_executor(), [this] {
            error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
        });
        connections_.stopping = true;
        for (auto& loop : loops_)
            asio::post(loop->ioc, [&loop = *loop] {
                for (auto& session : holdSessions(loop)) session->stop();
            });
    }

private:
    // Over the cap: closed at once. A flood of them is logged once per interval, with the
    // number refused since the last line.
    void refuse(tcp::socket& socket) {
        open_.fetch_sub(1);
        error_code ignored;
        socket.close(ignored);
        ++refused_;
        auto now = std::chrono::steady_clock::now();
        if (lastRefusalLog_ == std::chrono::steady_clock::time_point{} ||
            now - lastRefusalLog_ >= options_.refusalLogInterval) {
            log::processQueued(fmt::format("http: connection limit {} reached{}: {} connection(s) refused", maxConnections_,
                                     extra_ ? " on " + extra_->address : "", refused_));
            lastRefusalLog_ = now;
            refused_ = 0;
        }
    }

    std::vector<std::unique_ptr<Loop>>& loops_;
    std::size_t next_ = 0;  // the loop the next connection goes to
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const ServerOptions& options_;
    const Handler& handler_;
    Connections& connections_;
    Lanes& lanes_;
    const ExtraListener* extra_;
    std::atomic<std::size_t>& open_;
    const std::size_t maxConnections_;
    std::size_t refused_ = 0;  // since the last log line; accepts run one at a time
    std::chrono::steady_clock::time_point lastRefusalLog_{};
};

// How often each loop looks for passed deadlines: an eighth of the shortest one, so a
// deadline is kept to within an eighth of its length, and at most twice a second.
std::chrono::milliseconds checkInterval(const ServerOptions& o) {
    auto shortest = std::min({o.headerTimeout, o.bodyWindow, o.idleTimeout, o.writeTimeout,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
    return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

void checkDeadlines(Loop& loop, std::chrono::milliseconds interval) {
    loop.tick.expires_after(interval);
    loop.tick.async_wait([&loop, interval](error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto& session : holdSessions(loop)) session->checkDeadline(now);
        checkDeadlines(loop, interval);
    });
}

}  // namespace

std::string serve(const ServerOptions& options, Handler handler) {
    // A write to a connection the client has closed (sendfile cannot be told not to raise it)
    // is an error to handle, not a reason to end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = options.ioThreads > 0 ? options.ioThreads : cores;
    Connections connections(options);  // outlives the loops, whose destruction ends the sessions
    std::vector<std::unique_ptr<Loop>> loops;
    for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
    // After the loops: a pool's queued jobs hold sessions, whose sockets need their loop.
    // Password hashing is CPU-bound: its threads run at a lower priority, so that a flood of
    // logins takes the CPU only when the rest of the service leaves it idle.
    Lanes lanes{WorkPool(options.threads, options.workQueue),
                WorkPool(options.passwordThreads > 0 ? options.passwordThreads : cores, options.passwordQueue,
                         kPasswordNiceness)};
    Listener listener(loops, options, handler, connections, lanes);
    if (std::string err = listener.listen(options.port); !err.empty()) return err;
    std::vector<std::unique_ptr<Listener>> extras;
    for (const ExtraListener& extra : options.listeners) {
        extras.push_back(std::make_unique<Listener>(loops, options, extra.handler, connections, lanes, &extra));
        if (std::string err = extras.back()->listenOn(extra.address); !err.empty()) return err;
    }
    listener.accept();
    for (auto& extra : extras) extra->accept();
    // Queue lengths are read when the metrics are collected.
    std::size_t collector = 0;
    if (options.metrics)
        collector = options.metrics->registry().onCollect([&lanes, m = options.metrics] {
            m->workQueue.set(std::int64_t(lanes.work.queued()));
            m->passwordQueue.set(std::int64_t(lanes.password.queued()));
        });
    struct StopCollecting {
        metrics::HttpMetrics* m;
        std::size_t id;
        ~StopCollecting() {
            if (m) m->registry().stopCollecting(id);
        }
    } stopCollecting{options.metrics, collector};
    const auto interval = checkInterval(options);
    for (auto& loop : loops) checkDeadlines(*loop, interval);

    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    std::size_t exited = 0;
    asio::signal_set signals(loops.front()->ioc);
    if (options.stopOnSignals) {
        signals.add(SIGTERM);
        signals.add(SIGINT);
        signals.async_wait([&](error_code ec, int signal) {
            if (ec) return;
            log::processBlocking(fmt::format("http: {}: stopping (requests in flight may finish)",
                                     signal == SIGTERM ? "SIGTERM" : "SIGINT"));
            if (options.onStop) options.onStop();
            listener.stop();
            std::lock_guard lock(mutex);
            stopRequested = true;
            changed.notify_all();
        });
    }

    // One thread per loop; this one only waits for the stop, so that a request stuck in its
    // handler cannot hold up the deadline.
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (auto& loop : loops)
        pool.emplace_back([&, ioc = &loop->ioc] {
            ioc->run();
            std::lock_guard lock(mutex);
            ++exited;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopRequested || exited > 0; });
    if (stopRequested) {
        const auto deadline = std::chrono::steady_clock::now() + options.shutdownGrace;
        while (connections.open.load() > 0 && std::chrono::steady_clock::now() < deadline)
            changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    const std::size_t cut = connections.open.load();
    for (auto& loop : loops) loop->ioc.stop();
    bool finished = changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return exited == threads; });
    lock.unlock();
    constexpr std::chrono::milliseconds kPoolGrace{500};
    finished = finished && lanes.work.stop(kPoolGrace) && lanes.password.stop(kPoolGrace);
    if (!finished) {
        // A handler is still running (blocked, say, on the database): leave without it.
        log::processBlocking(fmt::format("http: stopped with {} connection(s) cut, a request still running", cut));
        std::_Exit(stopRequested ? 0 : 1);
    }
    for (auto& t : pool) t.join();
    if (!stopRequested) return "http: server stopped";
    if (cut > 0) log::processBlocking(fmt::format("http: stopped with {} connection(s) cut", cut));
    return {};
}

}  // namespace pawlert
