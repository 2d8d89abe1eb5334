#include "core/asio_fd_wait.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace pawlert::core {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using WaitType = asio::posix::descriptor_base::wait_type;

// One wait: the descriptor's waits and the timer run at once. The first to complete
// decides and cancels the others; the coroutine resumes once every handler has run, so no
// handler outlives this object. The descriptor is only lent to Asio: it is released, never
// closed, also when the wait is destroyed unfinished.
class Wait {
public:
    Wait(asio::io_context& io, int fd, bool read, bool write, std::chrono::milliseconds timeout)
        : io_(io), fd_(io), read_(read), write_(write), timeout_(timeout) {
        if (fd < 0) {  // a plain sleep: only the timer
            read_ = write_ = false;
            return;
        }
        error_code ec;
        fd_.assign(fd, ec);
        // A descriptor the reactor refuses: report it ready, and the caller's own I/O on it
        // meets the error.
        if (ec) ready_ = FdReady{read, write, false};
    }
    ~Wait() {
        if (fd_.is_open()) fd_.release();
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    bool await_ready() const noexcept { return !fd_.is_open() && (read_ || write_); }
    void await_suspend(std::coroutine_handle<> h) {
        waiter_ = h;
        if (read_) start(asio::posix::descriptor_base::wait_read, &FdReady::read);
        if (write_) start(asio::posix::descriptor_base::wait_write, &FdReady::write);
        if (timeout_ != FdWaiter::kForever) {
            timer_.emplace(io_, timeout_);
            ++pending_;
            timer_->async_wait([this](error_code ec) {
                if (!ec && !decided_) decide(&FdReady::timedOut);
                finish();
            });
        }
        if (pending_ == 0) {  // neither read nor write nor a time-out was asked for
            asio::post(io_, [this] { waiter_.resume(); });
        }
    }
    FdReady await_resume() const noexcept { return ready_; }

private:
    void start(WaitType type, bool FdReady::*flag) {
        ++pending_;
        fd_.async_wait(type, [this, flag](error_code ec) {
            // Any error but the cancellation counts as ready: the caller's I/O reports it.
            if (ec != asio::error::operation_aborted) decide(flag);
            finish();
        });
    }
    void decide(bool FdReady::*flag) {
        ready_.*flag = true;
        if (decided_) return;
        decided_ = true;
        error_code ignored;
        fd_.cancel(ignored);
        if (timer_) timer_->cancel();
    }
    void finish() {
        if (--pending_ == 0) waiter_.resume();
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor fd_;
    std::optional<asio::steady_timer> timer_;
    bool read_, write_;
    std::chrono::milliseconds timeout_;
    FdReady ready_;
    int pending_ = 0;
    bool decided_ = false;
    std::coroutine_handle<> waiter_;
};

}  // namespace

Task<FdReady> AsioFdWaiter::wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) {
    Wait w(io_, fd, read, write, timeout);
    FdReady ready = co_await w;
    co_return ready;
}

}  // namespace pawlert::core
