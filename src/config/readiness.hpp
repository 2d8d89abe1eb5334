#pragma once
// The readiness check behind /readyz: a thread of its own that, every interval, asks the
// database over a dedicated connection (never one of the pool's) with short time-outs
// whether it works and, on Galera, whether the node is synced, and records the answer.
// A lost database is noticed within one interval and one time-out.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/health.hpp"
#include "db/sql.hpp"

namespace pawlert {

class DatabaseProbe {
public:
    DatabaseProbe(sql::Settings settings, Readiness& readiness,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(500), unsigned timeoutSeconds = 1);
    ~DatabaseProbe();  // stops the thread
    DatabaseProbe(const DatabaseProbe&) = delete;
    DatabaseProbe& operator=(const DatabaseProbe&) = delete;

private:
    void run();

    sql::Settings settings_;
    Readiness& readiness_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace pawlert
