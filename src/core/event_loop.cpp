/*
 * Supplies the BlockingLoop used by threads that may block: its waiter polls the descriptor on the
 * calling thread, and postAfter sleeps there before running fn. EventLoop::sleep is a wait with no
 * descriptor.
 */
#include "core/event_loop.hpp"

#include <poll.h>

#include <cerrno>
#include <thread>

namespace pawlert::core {

namespace {

// Waits by polling on the calling thread; the task completes before the call returns.
class PollWaiter final : public FdWaiter {
public:
    Task<FdReady> wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) override {
        FdReady ready;
        if (fd < 0 || (!read && !write)) {
            // With no descriptor or no events the wait is a plain sleep. kForever does not sleep
            // at all and reports a time-out at once.
            if (timeout != kForever) std::this_thread::sleep_for(timeout);
            ready.timedOut = true;
            co_return ready;
        }
        pollfd p{fd, short((read ? POLLIN | POLLPRI : 0) | (write ? POLLOUT : 0)), 0};
        // kForever becomes -1, poll's endless wait; other times are capped at 2^30 ms to fit the
        // int.
        const int ms = timeout == kForever ? -1 : int(std::min<long long>(timeout.count(), 1LL << 30));
        int n;
        do {
            n = ::poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            ready.timedOut = true;
        } else {
            // Errors and hang-ups count as ready: the caller's own I/O reports them.
            const bool failed = n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL));
            // A failed poll (n < 0) also marks the requested directions ready.
            ready.read = read && (failed || (p.revents & (POLLIN | POLLPRI)));
            ready.write = write && (failed || (p.revents & POLLOUT));
        }
        co_return ready;
    }
};

}  // namespace

Task<void> EventLoop::sleep(std::chrono::milliseconds delay) {
    (void)co_await waiter().wait(-1, false, false, delay);
}

FdWaiter& BlockingLoop::waiter() {
    static PollWaiter poller;  // stateless
    return poller;
}

void BlockingLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    // The calling thread blocks for the whole delay.
    std::this_thread::sleep_for(delay);
    fn();
}

}  // namespace pawlert::core
