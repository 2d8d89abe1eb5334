#pragma once
// An Asio io_context as the layers below HTTP see an event loop (core::EventLoop): its
// waiter, its number among the server's loops, and posting. The server has one per loop
// thread; tests drive one by hand.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "core/asio_fd_wait.hpp"
#include "core/event_loop.hpp"

namespace pawlert::core {

class AsioLoop final : public EventLoop {
public:
    AsioLoop(boost::asio::io_context& ioc, std::size_t index) : ioc_(ioc), waiter_(ioc), index_(index) {}
    FdWaiter& waiter() override { return waiter_; }
    std::size_t index() const override { return index_; }
    void post(std::function<void()> fn) override { boost::asio::post(ioc_, std::move(fn)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, delay);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    }

private:
    boost::asio::io_context& ioc_;
    AsioFdWaiter waiter_;
    std::size_t index_;
};

}  // namespace pawlert::core
