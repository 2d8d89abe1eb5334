#pragma once
// Waiting for a file descriptor without blocking the thread: the awaitable interface the
// non-blocking database connection suspends on, so that any event loop can drive it.
#include <chrono>
#include <memory>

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

    // A descriptor that stays registered with the waiter for as long as this handle lives,
    // so that waiting on it costs no registration each time. The handle may outlive its
    // waiter (its waits must not). It may hold a duplicate of the descriptor, so that one
    // closed and reused meanwhile is never mistaken for it: drop it with the descriptor.
    class Kept {
    public:
        virtual ~Kept() = default;
        // The descriptor it was made for.
        virtual int fd() const = 0;
        // As FdWaiter::wait on fd().
        virtual Task<FdReady> wait(bool read, bool write, std::chrono::milliseconds timeout) = 0;
    };

    virtual ~FdWaiter() = default;
    // Completes when fd is readable (read) or writable (write), or after timeout. The waiter
    // never closes fd: it stays its owner's.
    virtual Task<FdReady> wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) = 0;
    // Keeps fd registered for the handle's life, for a descriptor waited on again and again
    // (a database connection's socket); null when the waiter gains nothing by it (waits
    // then go through wait()).
    virtual std::unique_ptr<Kept> keep(int /*fd*/) { return nullptr; }
};

}  // namespace pawlert::core
