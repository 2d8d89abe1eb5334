// Task<T>: lazy start, values and exceptions through awaits, ownership of the frame, and
// a flat stack over long chains of awaits.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/task.hpp"

namespace pawlert::core {
namespace {

Task<int> value(int v) { co_return v; }

Task<std::unique_ptr<std::string>> moveOnly(std::string s) { co_return std::make_unique<std::string>(s); }

Task<int> sumOfNested(int depth) {
    if (depth == 0) co_return 0;
    int below = co_await sumOfNested(depth - 1);
    co_return below + depth;
}

Task<void> appendTo(std::string& out, std::string what) {
    out += what;
    co_return;
}

Task<int> failing(std::string why) {
    throw std::runtime_error(why);
    co_return 0;
}

Task<void> failingVoid() {
    std::string out;
    co_await appendTo(out, "x");
    throw std::logic_error("void failed");
}

TEST(TaskTest, CarriesValuesThroughNestedAwaits) {
    EXPECT_EQ(run(value(7)), 7);
    EXPECT_EQ(run(sumOfNested(10)), 55);
    EXPECT_EQ(*run(moveOnly("kept")), "kept");

    std::string out;
    auto both = [](std::string& o) -> Task<void> {
        co_await appendTo(o, "a");
        co_await appendTo(o, "b");
    };
    run(both(out));
    EXPECT_EQ(out, "ab");
}

TEST(TaskTest, StartsOnlyWhenAwaited) {
    std::string out;
    {
        Task<void> t = appendTo(out, "ran");
        EXPECT_EQ(out, "");
        Task<void> moved = std::move(t);
        EXPECT_FALSE(t.valid());
        EXPECT_EQ(out, "");
    }  // destroyed unstarted: its frame (holding a string) is freed, it never runs
    EXPECT_EQ(out, "");
}

TEST(TaskTest, PropagatesExceptionsToTheAwaiter) {
    auto catcher = []() -> Task<std::string> {
        try {
            co_await failing("deep");
        } catch (const std::runtime_error& e) {
            co_return std::string("caught ") + e.what();
        }
        co_return "not thrown";
    };
    EXPECT_EQ(run(catcher()), "caught deep");
    EXPECT_THROW(run(failing("top")), std::runtime_error);
    EXPECT_THROW(run(failingVoid()), std::logic_error);
}

// A task waiting for something outside: spawn starts it, a queue of resumptions stands in
// for the event loop, and the callback sees the outcome.
struct Loop {
    std::deque<std::coroutine_handle<>> ready;
    auto yield() {
        struct Awaiter {
            Loop& loop;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) const { loop.ready.push_back(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    void step() {
        auto h = ready.front();
        ready.pop_front();
        h.resume();
    }
};

Task<int> countAfterYields(Loop& loop, int n) {
    for (int i = 0; i < n; ++i) co_await loop.yield();
    if (n < 0) throw std::invalid_argument("negative");
    co_return n;
}

TEST(TaskTest, SpawnReportsTheOutcomeOnceTheLoopHasRunIt) {
    Loop loop;
    std::optional<int> got;
    std::string error;
    spawn(countAfterYields(loop, 3), [&](Outcome<int> o) { got = o.get(); });
    spawn(countAfterYields(loop, -1), [&](Outcome<int> o) {
        try {
            o.get();
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "negative");  // it waited for nothing
    EXPECT_FALSE(got);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(got);
        loop.step();
    }
    EXPECT_EQ(got, 3);
    EXPECT_TRUE(loop.ready.empty());

    bool voidDone = false;
    std::string out;
    spawn(appendTo(out, "v"), [&](Outcome<void> o) {
        o.get();
        voidDone = true;
    });
    EXPECT_TRUE(voidDone);
    EXPECT_EQ(run(countAfterYields(loop, 2), [&] { loop.step(); }), 2);
}

// Completions hand control straight to the awaiter: neither a deep chain of nested tasks nor
// a long loop of awaits of tasks that complete at once grows the stack.
std::uintptr_t stackDepthAt() {
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
}

Task<std::uintptr_t> deepest(int depth) {
    if (depth == 0) co_return stackDepthAt();
    co_return co_await deepest(depth - 1);
}

Task<int> one() { co_return 1; }

Task<std::uintptr_t> manyInARow(int n, std::uintptr_t& lowest) {
    std::uintptr_t first = stackDepthAt();
    lowest = first;
    for (int i = 0; i < n; ++i) {
        co_await one();
        std::uintptr_t now = stackDepthAt();
        if (now < lowest) lowest = now;
    }
    co_return first;
}

TEST(TaskTest, AChainOfAHundredThousandAwaitsKeepsTheStackFlat) {
#ifdef __SANITIZE_ADDRESS__
    // The redzones AddressSanitizer puts around a coroutine's locals keep GCC from making
    // the transfer a tail call; the optimised build checks it.
    GTEST_SKIP() << "no tail calls under AddressSanitizer";
#endif
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer ends every function with a call of its own after the body, so no call
    // is a tail call, and its record of the call stack overflows at 65,536 frames.
    GTEST_SKIP() << "no tail calls under ThreadSanitizer";
#endif
    constexpr int kChain = 100000;
    constexpr std::uintptr_t kSlack = 64 * 1024;  // far below what 100,000 nested frames take

    std::uintptr_t top = stackDepthAt();
    std::uintptr_t bottom = run(deepest(kChain));
    EXPECT_LT(top > bottom ? top - bottom : 0, kSlack);

    std::uintptr_t lowest = 0;
    std::uintptr_t first = run(manyInARow(kChain, lowest));
    EXPECT_LT(first - lowest, kSlack);
}

}  // namespace
}  // namespace pawlert::core
