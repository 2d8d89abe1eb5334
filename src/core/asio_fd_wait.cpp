#include "core/asio_fd_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <unordered_set>
#include <vector>

namespace pawlert::core {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

// Time-outs of at least this long (a database call's are seconds) end on the waiter's
// sweep, which looks for passed time-outs every kSweepEvery, instead of on a timer armed and
// cancelled for each wait: they may end up to kSweepEvery late.
constexpr std::chrono::milliseconds kCoarseFrom{1000};
constexpr std::chrono::milliseconds kSweepEvery{100};

class Wait;
class KeptFd;

}  // namespace

struct AsioFdWaiter::State : std::enable_shared_from_this<State> {
    explicit State(asio::io_context& context) : io(context) { sweep.emplace(io); }

    // Arms the sweep unless it is armed.
    void startSweep();
    // Ends the waits whose time-out has passed.
    void sweepNow();

    asio::io_context& io;
    bool open = true;                    // until the waiter goes
    std::unordered_set<KeptFd*> kept;    // the live handles
    Wait* coarse = nullptr;              // the waits on the sweep (a list through Wait::next_)
    std::optional<asio::steady_timer> sweep;
    bool sweeping = false;
};

namespace {

using State = AsioFdWaiter::State;

// One wait: the descriptor's waits and the time-out run at once. The first to complete
// decides and cancels the others; the coroutine resumes once every handler has run (the
// sweep counts as one), so no handler outlives this object. A descriptor lent for this wait
// is released, never closed, also when the wait is destroyed unfinished.
class Wait {
public:
    // On `kept`, or on fd lent to the reactor for this wait only (kept null); fd < 0 with no
    // kept descriptor: a plain sleep.
    Wait(std::shared_ptr<State> state, int fd, Descriptor* kept, bool read, bool write,
         std::chrono::milliseconds timeout)
        : state_(std::move(state)), fd_(kept), read_(read), write_(write), timeout_(timeout) {
        if (!fd_ && fd >= 0) {
            error_code ec;
            lent_.emplace(state_->io);
            lent_->assign(fd, ec);
            if (ec) {
                // A descriptor the reactor refuses: report it ready, and the caller's own I/O
                // on it meets the error.
                lent_.reset();
                refused_ = read || write;
                ready_ = FdReady{read, write, false};
            } else {
                fd_ = &*lent_;
            }
        }
        if (!fd_) read_ = write_ = false;
    }
    ~Wait() {
        unlink();
        if (lent_ && lent_->is_open()) lent_->release();
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    bool await_ready() const noexcept { return refused_; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter_ = h;
        if (read_) start(asio::posix::descriptor_base::wait_read, &FdReady::read);
        if (write_) start(asio::posix::descriptor_base::wait_write, &FdReady::write);
        if (timeout_ != FdWaiter::kForever) {
            ++pending_;
            if (fd_ && timeout_ >= kCoarseFrom) {
                deadline_ = Clock::now() + timeout_;
                link();
                state_->startSweep();
            } else {
                timer_.emplace(state_->io, timeout_);
                timer_->async_wait([this](error_code ec) {
                    if (!ec && !decided_) decide(&FdReady::timedOut);
                    finish();
                });
            }
        }
        if (pending_ == 0) {  // neither read nor write nor a time-out was asked for
            asio::post(state_->io, [this] { waiter_.resume(); });
        }
    }
    FdReady await_resume() const noexcept { return ready_; }

    // Called by the sweep, which has taken the wait off its list.
    void expire() {
        if (!decided_) decide(&FdReady::timedOut);
        finish();
    }
    Clock::time_point deadline() const { return deadline_; }
    Wait* next() const { return next_; }

    void unlink() {
        if (!linked_) return;
        linked_ = false;
        if (prev_)
            prev_->next_ = next_;
        else
            state_->coarse = next_;
        if (next_) next_->prev_ = prev_;
        prev_ = next_ = nullptr;
    }

private:
    void link() {
        linked_ = true;
        prev_ = nullptr;
        next_ = state_->coarse;
        if (next_) next_->prev_ = this;
        state_->coarse = this;
    }
    void start(WaitType type, bool FdReady::*flag) {
        ++pending_;
        fd_->async_wait(type, [this, flag](error_code ec) {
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
        if (fd_) fd_->cancel(ignored);
        if (timer_) timer_->cancel();
        if (linked_) {  // the sweep will not come for it
            unlink();
            finish();
        }
    }
    void finish() {
        if (--pending_ == 0) waiter_.resume();
    }

    std::shared_ptr<State> state_;
    Descriptor* fd_;                   // what is waited on, if anything
    std::optional<Descriptor> lent_;   // fd, lent for this wait
    std::optional<asio::steady_timer> timer_;
    bool read_, write_;
    bool refused_ = false;
    std::chrono::milliseconds timeout_;
    FdReady ready_;
    int pending_ = 0;
    bool decided_ = false;
    std::coroutine_handle<> waiter_;
    // On the sweep's list.
    bool linked_ = false;
    Clock::time_point deadline_{};
    Wait* prev_ = nullptr;
    Wait* next_ = nullptr;
};

// A kept descriptor: a duplicate of the owner's, registered once. The duplicate is this
// handle's own, so nothing the owner's descriptor number goes through (closed by a library
// on an error, reused by another socket) can touch the registration.
class KeptFd final : public FdWaiter::Kept {
public:
    KeptFd(std::shared_ptr<State> state, int fd) : state_(std::move(state)), fd_(fd) { d.emplace(state_->io); }
    ~KeptFd() override {
        if (!state_->open) return;  // the waiter has closed it already
        state_->kept.erase(this);
        d.reset();  // closes the duplicate and takes it off the reactor
    }
    int fd() const override { return fd_; }
    Task<FdReady> wait(bool read, bool write, std::chrono::milliseconds timeout) override {
        if (!d) {  // the loop is gone: let the caller's own I/O tell
            FdReady gone{read, write, false};
            co_return gone;
        }
        Wait w(state_, -1, &*d, read, write, timeout);
        FdReady ready = co_await w;
        co_return ready;
    }

    std::optional<Descriptor> d;  // the duplicate; reset when the waiter goes

private:
    std::shared_ptr<State> state_;
    int fd_;
};

}  // namespace

void State::startSweep() {
    if (sweeping || !sweep) return;
    sweeping = true;
    sweep->expires_after(kSweepEvery);
    sweep->async_wait([self = shared_from_this()](error_code ec) {
        self->sweeping = false;
        if (!ec && self->open) self->sweepNow();
    });
}

void State::sweepNow() {
    const auto now = Clock::now();
    std::vector<Wait*> due;
    for (Wait* w = coarse; w; w = w->next())
        if (w->deadline() <= now) due.push_back(w);
    for (Wait* w : due) w->unlink();
    if (coarse) startSweep();
    // Each may resume its coroutine, which may start new waits: the list is settled first.
    for (Wait* w : due) w->expire();
}

AsioFdWaiter::AsioFdWaiter(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {}

AsioFdWaiter::~AsioFdWaiter() {
    state_->open = false;
    for (KeptFd* k : state_->kept) k->d.reset();
    state_->kept.clear();
    state_->sweep.reset();
}

Task<FdReady> AsioFdWaiter::wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) {
    Wait w(state_, fd, nullptr, read, write, timeout);
    FdReady ready = co_await w;
    co_return ready;
}

std::unique_ptr<FdWaiter::Kept> AsioFdWaiter::keep(int fd) {
    if (fd < 0) return nullptr;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;  // out of descriptors: waits lend fd each time instead
    auto k = std::make_unique<KeptFd>(state_, fd);
    error_code ec;
    k->d->assign(own, ec);
    if (ec) {
        ::close(own);
        return nullptr;
    }
    state_->kept.insert(k.get());
    return k;
}

}  // namespace pawlert::core
