// AsioFdWaiter: readiness, time-outs, and the descriptor left open and usable afterwards;
// kept descriptors: readiness that came between waits, the sweep's time-outs, and neither
// a reused descriptor number nor a waiter gone first touching anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "core/asio_fd_wait.hpp"

namespace pawlert::core {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

class FdWaitTest : public ::testing::Test {
protected:
    FdReady await(int fd, bool read, bool write, std::chrono::milliseconds timeout) {
        return await(waiter.wait(fd, read, write, timeout));
    }
    FdReady await(Task<FdReady> wait) {
        return run(std::move(wait), [&] {
            io.restart();  // the context stops whenever it runs out of work
            ASSERT_EQ(io.run_one(), 1u);
        });
    }
    boost::asio::io_context io;
    AsioFdWaiter waiter{io};
};

TEST_F(FdWaitTest, ReportsWhatHappenedFirst) {
    Pipe p;
    // Nothing to read: the time-out ends the wait.
    auto start = std::chrono::steady_clock::now();
    FdReady r = await(p.fds[0], true, false, 30ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.read);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // An empty pipe is writable at once, time-out or not.
    r = await(p.fds[1], false, true, FdWaiter::kForever);
    EXPECT_TRUE(r.write);
    EXPECT_FALSE(r.timedOut);

    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    r = await(p.fds[0], true, false, 5s);
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.write);

    // Readiness that comes while the loop waits.
    Pipe q;
    boost::asio::steady_timer later(io, 20ms);
    later.async_wait([&](auto) { ASSERT_EQ(write(q.fds[1], "y", 1), 1); });
    r = await(q.fds[0], true, false, 5s);
    EXPECT_TRUE(r.read);
}

TEST_F(FdWaitTest, LeavesTheDescriptorOpenAndItsOwners) {
    Pipe p;
    ASSERT_EQ(write(p.fds[1], "ab", 2), 2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(await(p.fds[0], true, false, 1s).read);
    EXPECT_TRUE(await(p.fds[0], false, false, 1ms).timedOut);
    EXPECT_NE(fcntl(p.fds[0], F_GETFD), -1);
    char buf[2];
    EXPECT_EQ(read(p.fds[0], buf, 2), 2);  // still the same pipe, its data untouched
    EXPECT_EQ(io.poll(), 0u);              // no handler left behind

    // A wait destroyed before it ran does not close the descriptor either.
    { Task<FdReady> unstarted = waiter.wait(p.fds[0], true, false, 1s); }
    EXPECT_NE(fcntl(p.fds[0], F_GETFD), -1);
}

TEST_F(FdWaitTest, KeptDescriptorSeesEveryReadiness) {
    Pipe p;
    std::unique_ptr<FdWaiter::Kept> kept = waiter.keep(p.fds[0]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fd(), p.fds[0]);
    for (int i = 0; i < 3; ++i) {
        // Data that came while nothing waited (the loop ran meanwhile) is still seen.
        ASSERT_EQ(write(p.fds[1], "x", 1), 1);
        io.restart();
        io.poll();
        EXPECT_TRUE(await(kept->wait(true, false, 5s)).read);
        char c;
        ASSERT_EQ(read(p.fds[0], &c, 1), 1);
    }
    // Data that comes while the loop waits.
    boost::asio::steady_timer later(io, 20ms);
    later.async_wait([&](auto) { ASSERT_EQ(write(p.fds[1], "y", 1), 1); });
    EXPECT_TRUE(await(kept->wait(true, false, 5s)).read);

    // Short time-outs keep their own timer; long ones end on the sweep, a little late at most.
    char c;
    ASSERT_EQ(read(p.fds[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(await(kept->wait(true, false, 30ms)).timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    start = std::chrono::steady_clock::now();
    FdReady r = await(kept->wait(true, false, 1s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.read);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
    // A long time-out on a wait that ends first leaves nothing behind.
    ASSERT_EQ(write(p.fds[1], "z", 1), 1);
    EXPECT_TRUE(await(kept->wait(true, false, 10s)).read);
    kept.reset();
    EXPECT_NE(fcntl(p.fds[0], F_GETFD), -1);  // the owner's descriptor stays open
    ASSERT_EQ(read(p.fds[0], &c, 1), 1);
}

TEST_F(FdWaitTest, KeptDescriptorNeverTouchesAReusedNumber) {
    // The owner's descriptor is closed (as a library does on an error) and its number goes to
    // another pipe, which is waited on while the old handle is dropped.
    auto old = std::make_unique<Pipe>();
    std::unique_ptr<FdWaiter::Kept> kept = waiter.keep(old->fds[0]);
    ASSERT_TRUE(kept);
    const int number = old->fds[0];
    old.reset();
    Pipe fresh;  // usually given the freed number itself; else it is put there
    ASSERT_EQ(dup2(fresh.fds[0], number), number);
    boost::asio::steady_timer later(io, 20ms);
    later.async_wait([&](auto) {
        kept.reset();
        ASSERT_EQ(write(fresh.fds[1], "x", 1), 1);
    });
    FdReady r = await(number, true, false, 5s);
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.timedOut);
    if (fresh.fds[0] != number) close(number);  // the copy; the pipe closes its own
}

TEST(FdWaitLifetime, KeptHandleOutlivesItsWaiter) {
    Pipe p;
    std::unique_ptr<FdWaiter::Kept> kept;
    {
        boost::asio::io_context io;
        AsioFdWaiter waiter(io);
        kept = waiter.keep(p.fds[0]);
        ASSERT_TRUE(kept);
    }
    // Its waiter is gone: a wait reports ready and leaves the caller's own I/O to tell.
    FdReady r = run(kept->wait(true, false, 1s));  // ends at once (it would terminate otherwise)
    EXPECT_TRUE(r.read);
    kept.reset();
    EXPECT_NE(fcntl(p.fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace pawlert::core
