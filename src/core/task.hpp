#pragma once
// Task<T>: a lazy coroutine. It starts when it is awaited, hands control straight back to
// its awaiter when it completes (symmetric transfer: a chain of awaits does not grow the
// stack), and rethrows its exception in the awaiter. Move-only; it owns its frame, which is
// its only allocation. spawn() starts a task from code that is no coroutine and reports its
// outcome to a callback; run() drives a task to completion by calling a step function (an
// event loop's run_one, say) until it is done.
//
// A task runs in an environment (TaskEnv: the event loop it runs on, and the share of
// pooled resources its caller draws from). A task that is awaited takes its awaiter's
// environment unless it was given one of its own; co_await currentEnv() reads it.
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pawlert::core {

template <class T = void>
class Task;

class EventLoop;

// Where a chain of tasks runs: its event loop (none: on a thread that may block), and the
// share it draws pooled connections from (0: none in particular; see sql::Database).
struct TaskEnv {
    EventLoop* loop = nullptr;
    unsigned share = 0;
    // Pooled resources (database connections) its tasks hold now, counted by the pool on a
    // loop, so that it can tell a task that holds one while asking for another from a task
    // that holds none.
    mutable unsigned held = 0;
};

namespace detail {

struct TaskPromiseBase {
    // The environment, inherited from the awaiter unless set before the task started.
    const TaskEnv* env = nullptr;
    // Resumed when the task completes; nothing for a task that was never awaited.
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) const noexcept {
            return self.promise().continuation;
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <class U = T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        rethrow();
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const { rethrow(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool valid() const noexcept { return bool(h_); }
    bool done() const noexcept { return h_ && h_.done(); }

    // Awaiting starts the task; the awaiter resumes with its value or its exception.
    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) const noexcept {
            h.promise().continuation = awaiter;
            if constexpr (std::is_base_of_v<detail::TaskPromiseBase, P>) {
                if (!h.promise().env) h.promise().env = awaiter.promise().env;
            }
            return h;
        }
        T await_resume() const { return h.promise().take(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

    // Gives the task an environment of its own (before it starts); env must outlive it.
    Task&& in(const TaskEnv* env) && noexcept {
        h_.promise().env = env;
        return std::move(*this);
    }

    // For run(): starts the task from outside any coroutine, and takes its outcome once done.
    void start() const { h_.resume(); }
    T result() { return h_.promise().take(); }

private:
    Handle h_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A coroutine that starts at once and frees its own frame when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }  // a throwing callback
    };
};

}  // namespace detail

// A task that completes at once: what a handler returns that answered without waiting.
inline Task<void> done() { co_return; }

// co_await currentEnv() gives the awaiting task's environment (nullptr: none was given).
struct currentEnv {
    const TaskEnv* env = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        env = h.promise().env;
        return false;  // resumes at once
    }
    const TaskEnv* await_resume() const noexcept { return env; }
};

// The outcome of a spawned task: its value, or the exception it ended with.
template <class T>
struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
    T get() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
    void get() const {
        if (error) std::rethrow_exception(error);
    }
};

// Starts the task now; done(Outcome<T>) is called when it completes, on whatever thread
// resumed it last. done must not throw.
template <class T, class Done>
void spawn(Task<T> task, Done done) {
    [](Task<T> t, Done d) -> detail::Detached {
        Outcome<T> out;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
            } else {
                T v = co_await std::move(t);
                out.value.emplace(std::move(v));
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        d(std::move(out));
    }(std::move(task), std::move(done));
}

// Starts the task and calls step() until it has completed; returns its value or rethrows.
// With a task that waits for nothing outside, step is never called.
template <class T, class Step>
T run(Task<T> task, Step step) {
    task.start();
    while (!task.done()) step();
    return task.result();
}

template <class T>
T run(Task<T> task) {
    return run(std::move(task), [] { std::terminate(); });  // nothing outside can wake it
}

}  // namespace pawlert::core
