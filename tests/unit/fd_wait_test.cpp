// AsioFdWaiter: readiness, time-outs, and the descriptor left open and usable afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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
        return run(waiter.wait(fd, read, write, timeout), [&] {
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

}  // namespace
}  // namespace pawlert::core
