#pragma once
// The event loop a chain of tasks runs on, as the layers below HTTP see it: a way to wait for
// a descriptor or a time, and a way to run a function on the loop's thread from any thread.
// Work that cannot be made non-blocking (password hashing, file writes, outside calls) runs
// on a bounded pool and is awaited with offload(); a full pool throws Overloaded, which the
// server answers 503 with Retry-After.
//
// Code that is no coroutine (start-up, the command line, tests) runs a task with
// runBlocking(): every wait then blocks the calling thread, as a plain call would.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/fd_wait.hpp"
#include "core/task.hpp"
#include "core/work_pool.hpp"

namespace pawlert::core {

class EventLoop {
public:
    // index() of a loop that is none of the server's: a thread that may block.
    static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

    virtual ~EventLoop() = default;
    // Waits for descriptors and times on this loop.
    virtual FdWaiter& waiter() = 0;
    // The loop's number among the server's loops (0 ...), or kNoIndex.
    virtual std::size_t index() const = 0;
    // Runs fn on the loop's thread soon; callable from any thread. fn must not throw.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the loop's thread after the delay (or at once on a stopped loop).
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Whether waits block the calling thread (runBlocking): work is then done in place.
    virtual bool blocking() const { return false; }

    // Completes after the delay.
    Task<void> sleep(std::chrono::milliseconds delay);
};

// A pool that is full refused the work: answered 503 "Service Unavailable" with Retry-After.
class Overloaded : public std::runtime_error {
public:
    // Which pool refused: the password hashing pool, or another.
    enum class Pool : unsigned char { Work, Password };
    explicit Overloaded(Pool pool) : std::runtime_error("pool full"), pool_(pool) {}
    Pool pool() const { return pool_; }

private:
    Pool pool_;
};

// The loop of a thread that may block: waits poll the descriptor on the calling thread.
class BlockingLoop final : public EventLoop {
public:
    FdWaiter& waiter() override;
    std::size_t index() const override { return kNoIndex; }
    void post(std::function<void()> fn) override { fn(); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
    bool blocking() const override { return true; }
};

// The environment of a thread that may block (one BlockingLoop serves every such thread: it
// holds no state).
inline const TaskEnv& blockingEnv() {
    static BlockingLoop loop;
    static const TaskEnv env{&loop, 0};
    return env;
}

// The environment of the calling task, or blockingEnv() when it was given none.
inline const TaskEnv& envOrBlocking(const TaskEnv* env) { return env && env->loop ? *env : blockingEnv(); }

// Runs the task on the calling thread, blocking it for every wait, and returns its value or
// rethrows its exception.
template <class T>
T runBlocking(Task<T> task) {
    return run(std::move(task).in(&blockingEnv()));
}

namespace detail {

// Hands fn to the pool and resumes the awaiting task on its loop once fn has run.
template <class R>
struct Offload {
    Offload(WorkPool& p, EventLoop& l, std::function<R()> f, Overloaded::Pool w)
        : pool(p), loop(l), fn(std::move(f)), which(w) {}
    WorkPool& pool;
    EventLoop& loop;
    std::function<R()> fn;
    Overloaded::Pool which;
    std::optional<R> value;
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        bool taken = pool.tryPost([this, h] {
            try {
                value.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            loop.post([h] { h.resume(); });
        });
        if (!taken) {
            error = std::make_exception_ptr(Overloaded(which));
            loop.post([h] { h.resume(); });
        }
    }
    R await_resume() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

}  // namespace detail

// Runs fn on the pool and completes with its value; on a blocking loop, or without a pool,
// fn runs in place. Throws Overloaded (naming `which` pool) when the pool's queue is full.
template <class Fn>
auto offload(WorkPool* pool, Fn fn, Overloaded::Pool which = Overloaded::Pool::Work) -> Task<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    const TaskEnv& env = envOrBlocking(co_await currentEnv{});
    if (!pool || env.loop->blocking()) co_return fn();
    if constexpr (std::is_void_v<R>) {
        detail::Offload<bool> op(*pool, *env.loop, [&fn] { fn(); return true; }, which);
        co_await op;
    } else {
        detail::Offload<R> op(*pool, *env.loop, std::function<R()>(std::move(fn)), which);
        R r = co_await op;
        co_return r;
    }
}

}  // namespace pawlert::core
