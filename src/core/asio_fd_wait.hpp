#pragma once
// FdWaiter on an Asio io_context: the coroutine that waits resumes in a handler run by the
// context's thread. Only that thread uses the waiter and its kept descriptors.
#include <boost/asio/io_context.hpp>

#include <memory>

#include "core/fd_wait.hpp"

namespace pawlert::core {

class AsioFdWaiter final : public FdWaiter {
public:
    explicit AsioFdWaiter(boost::asio::io_context& io);
    // Closes the duplicates of kept descriptors whose handles are still alive (before the
    // context goes); the handles then do nothing more.
    ~AsioFdWaiter() override;
    AsioFdWaiter(const AsioFdWaiter&) = delete;
    AsioFdWaiter& operator=(const AsioFdWaiter&) = delete;

    Task<FdReady> wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) override;
    std::unique_ptr<Kept> keep(int fd) override;

    struct State;  // shared with the kept handles and the waits

private:
    std::shared_ptr<State> state_;
};

}  // namespace pawlert::core
