// WorkPool and offload(): a full queue refuses at once, a stop drops the waiting jobs and
// waits only so long for the running ones, and an offloaded call runs on a pool thread and
// hands its value or exception back to the task on its loop's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/event_loop.hpp"
#include "core/asio_loop.hpp"
#include "core/work_pool.hpp"

namespace pawlert {
namespace {

using namespace std::chrono_literals;

// A job that holds its pool thread until released.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::promise<void> enteredPromise;
    std::future<void> entered = enteredPromise.get_future();
    std::function<void()> job() {
        return [this] {
            enteredPromise.set_value();
            open.wait();
        };
    }
};

TEST(WorkPoolTest, AFullQueueRefusesAndEveryTakenJobRuns) {
    Gate gate;  // outlives the pool, whose thread waits on it
    WorkPool pool(1, 2);
    ASSERT_TRUE(pool.tryPost(gate.job()));
    gate.entered.wait();  // the thread is busy: further jobs wait in the queue

    std::atomic<int> ran{0};
    std::promise<void> bothRan;
    auto count = [&] {
        if (ran.fetch_add(1) + 1 == 2) bothRan.set_value();
    };
    EXPECT_TRUE(pool.tryPost(count));
    EXPECT_TRUE(pool.tryPost(count));
    EXPECT_FALSE(pool.tryPost(count)) << "a third job beyond a queue of two";
    EXPECT_EQ(pool.queued(), 2u);

    gate.opened.set_value();
    EXPECT_EQ(bothRan.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(WorkPoolTest, StopDropsWaitingJobsAndWaitsOnlyItsGraceForTheRunningOne) {
    Gate gate;  // outlives the pool, whose thread waits on it
    WorkPool pool(1, 4);
    ASSERT_TRUE(pool.tryPost(gate.job()));
    gate.entered.wait();
    std::atomic<bool> droppedRan{false};
    ASSERT_TRUE(pool.tryPost([&] { droppedRan = true; }));

    // The running job outlasts a short grace: the stop says so and leaves it running.
    EXPECT_FALSE(pool.stop(20ms));
    EXPECT_FALSE(pool.tryPost([] {})) << "a stopped pool takes nothing";

    // With the job released during a longer grace, the stop ends with every thread gone.
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        gate.opened.set_value();
    });
    EXPECT_TRUE(pool.stop(10s));
    release.join();
    EXPECT_FALSE(droppedRan.load()) << "a job still queued at the stop never runs";
}

// A task on a loop run by a thread of its own, offloading to a pool.
class OffloadTest : public ::testing::Test {
protected:
    ~OffloadTest() override {
        keep.reset();
        loopThread.join();
    }

    // Runs the task on the loop and waits for it to end.
    void runOnLoop(core::Task<void> task) {
        std::promise<core::Outcome<void>> ended;
        boost::asio::post(io, [&] {
            loopId = std::this_thread::get_id();
            core::spawn(std::move(task).in(&env), [&](core::Outcome<void> out) { ended.set_value(std::move(out)); });
        });
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        result.get().get();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
    core::AsioLoop loop{io, 0};
    const core::TaskEnv env{&loop, 0};
    std::thread loopThread{[this] { io.run(); }};
    std::thread::id loopId;
};

TEST_F(OffloadTest, RunsOnAPoolThreadAndResumesOnTheLoopWithTheValueOrTheError) {
    WorkPool pool(2, 4);
    std::thread::id ranOn, resumedOn;
    std::string value;
    std::string error;
    runOnLoop([&]() -> core::Task<void> {
        std::string hashed = co_await core::offload(&pool, [&] {
            ranOn = std::this_thread::get_id();
            return std::string("hashed");
        });
        value = hashed;
        resumedOn = std::this_thread::get_id();
        try {
            co_await core::offload(&pool, [] { throw std::runtime_error("mail server gone"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }());
    EXPECT_EQ(value, "hashed");
    EXPECT_NE(ranOn, loopId);
    EXPECT_EQ(resumedOn, loopId);
    EXPECT_EQ(error, "mail server gone");
}

TEST_F(OffloadTest, AFullPoolThrowsOverloadedNamingThePool) {
    Gate gate;  // outlives the pool, whose thread waits on it
    WorkPool pool(1, 1);
    ASSERT_TRUE(pool.tryPost(gate.job()));
    gate.entered.wait();
    ASSERT_TRUE(pool.tryPost([] {}));  // the queue is full
    bool ran = false;
    std::optional<core::Overloaded::Pool> refused;
    runOnLoop([&]() -> core::Task<void> {
        try {
            co_await core::offload(
                &pool, [&] { ran = true; }, core::Overloaded::Pool::Password);
        } catch (const core::Overloaded& e) {
            refused = e.pool();
        }
    }());
    gate.opened.set_value();
    EXPECT_FALSE(ran);
    EXPECT_EQ(refused, core::Overloaded::Pool::Password);
}

}  // namespace
}  // namespace pawlert
