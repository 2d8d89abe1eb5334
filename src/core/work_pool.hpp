#pragma once
// A fixed set of threads taking jobs from a bounded queue. A job that finds the queue full is
// refused at once, so the caller can answer 503 instead of stalling.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pawlert {

class WorkPool {
public:
    // niceness > 0 lowers the threads' scheduling priority (Linux nice value, per thread), for
    // CPU-bound work that must not crowd out the rest of the process.
    WorkPool(std::size_t threads, std::size_t queueLimit, int niceness = 0);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the job; false when the queue holds queueLimit jobs already or the pool stopped.
    bool tryPost(std::function<void()> job);
    // Jobs waiting for a thread.
    std::size_t queued();

    // Drops the jobs not yet started and waits up to `grace` for the running ones. Returns
    // false when one is still running (the threads are then left to the process's exit).
    bool stop(std::chrono::milliseconds grace);

private:
    void run();

    std::size_t queueLimit_;
    int niceness_;
    std::mutex mu_;
    std::condition_variable ready_;  // a job was queued, or the pool stops
    std::condition_variable idle_;   // a thread finished its job or left
    std::deque<std::function<void()>> jobs_;
    std::size_t alive_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace pawlert
