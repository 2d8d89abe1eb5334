#pragma once
// Waiting for a file descriptor without blocking the thread: the awaitable interface the
// non-blocking database connection suspends on, so that any event loop can drive it.
#include <chrono>

#include "core/task.hpp"

namespace pawlert::core {

// What ended a wait: the descriptor became readable or writable (both may be set), or the
// time-out passed first.
struct FdReady {
    bool read = false;
    bool write = false;
    bool timedOut = false;
};

class FdWaiter {
public:
    // No time-out.
    static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

    virtual ~FdWaiter() = default;
    // Completes when fd is readable (read) or writable (write), or after timeout. The waiter
    // never closes fd: it stays its owner's.
    virtual Task<FdReady> wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) = 0;
};

}  // namespace pawlert::core
