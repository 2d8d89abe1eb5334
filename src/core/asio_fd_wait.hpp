#pragma once
// FdWaiter on an Asio io_context: the coroutine that waits resumes in a handler run by the
// context's thread.
#include <boost/asio/io_context.hpp>

#include "core/fd_wait.hpp"

namespace pawlert::core {

class AsioFdWaiter final : public FdWaiter {
public:
    explicit AsioFdWaiter(boost::asio::io_context& io) : io_(io) {}
    Task<FdReady> wait(int fd, bool read, bool write, std::chrono::milliseconds timeout) override;

private:
    boost::asio::io_context& io_;
};

}  // namespace pawlert::core
