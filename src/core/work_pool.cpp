/*
 * Runs queued jobs on a fixed set of threads that share one mutex and two condition variables.
 * tryPost appends a job under the lock and wakes one thread. run takes jobs from the front and
 * drops the lock while a job executes. stop sets stopping_, discards the pending jobs and waits
 * until alive_, which each thread lowers as it leaves run, reaches zero.
 */
#include "core/work_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pawlert {

WorkPool::WorkPool(std::size_t threads, std::size_t queueLimit, int niceness)
    : queueLimit_(std::max<std::size_t>(queueLimit, 1)), niceness_(niceness) {
    threads = std::max<std::size_t>(threads, 1);
    // alive_ is set before any thread starts, so stop cannot see zero while a thread is still
    // starting up.
    alive_ = threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
    // Owners stop the pool with their own grace first; this wait is only a backstop.
    if (!stop(std::chrono::hours(1)))
        for (auto& t : threads_)
            if (t.joinable()) t.detach();
}

bool WorkPool::tryPost(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || jobs_.size() >= queueLimit_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

std::size_t WorkPool::queued() {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

bool WorkPool::stop(std::chrono::milliseconds grace) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    ready_.notify_all();
    bool done = idle_.wait_for(lock, grace, [this] { return alive_ == 0; });
    lock.unlock();
    dropped.clear();  // outside the lock: a job's captures may take locks of their own
    if (done)
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    return done;
}

void WorkPool::run() {
    if (niceness_ > 0) ::setpriority(PRIO_PROCESS, ::gettid(), niceness_);  // best effort
    std::unique_lock lock(mu_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // stopping_ is tested first, so once stop begins no further job starts, even if one was
        // queued.
        if (stopping_) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // The job is destroyed before the lock is retaken, so its captures' destructors run
        // outside mu_.
        job = nullptr;
        lock.lock();
    }
    --alive_;
    idle_.notify_all();
}

}  // namespace pawlert
