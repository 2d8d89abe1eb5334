#pragma once
// Concurrent requests forced to meet at one statement. Starting clients together does not
// make their requests overlap: they may still run one after another, and a race test then
// passes even without the guard it is meant to prove. Here a transaction of the test's own
// connection locks the contested row first (SELECT ... FOR UPDATE), the requests start, and
// the lock is released only once every one of them waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace apitest {

// The server refreshes its snapshot of the lock tables only when it was last read more than
// 0.1 s ago; polling faster would read the same snapshot forever.
inline constexpr std::chrono::milliseconds kLockTablesRefresh{200};

// Statements of this test's database that wait for a lock and whose text begins with `statement`.
inline int lockWaits(TestDatabase& db, std::string_view statement) {
    return std::stoi(
        db.scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX t"
                  " JOIN information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id"
                  " WHERE t.trx_state = 'LOCK WAIT' AND p.DB = DATABASE() AND LEFT(t.trx_query, CHAR_LENGTH(?)) = ?",
                  {std::string(statement), std::string(statement)}));
}

// A server on which n requests of one route can all hold a database connection at once, as
// overlapAt needs: a route may use at most half of its loop's connections, so on a machine of
// few cores the default pool would keep some of them waiting for a connection instead of at
// the lock. One loop, so that where the clients land does not matter.
inline ServerOptions roomForOverlap(int n) {
    ServerOptions options;
    options.env = {{"IO_THREADS", "1"}, {"DB_POOL_SIZE", std::to_string(2 * n)}};
    return options;
}

// Runs send(0) ... send(n - 1), each on its own thread, while `lock` (a locking read) holds
// the contested row in a transaction of the test. The lock is released once all n requests
// wait for a lock at a statement beginning with `waitsAt`; the test fails when they do not
// within the deadline. Returns the replies, in the order of the senders.
inline std::vector<Response> overlapAt(TestDatabase& db, std::string_view lock,
                                       const std::vector<pawlert::sql::Param>& lockParams, std::string_view waitsAt,
                                       int n, const std::function<Response(int)>& send,
                                       std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::vector<Response> replies(static_cast<std::size_t>(n));
    pawlert::sql::Tx hold = now(db.db().begin());
    EXPECT_TRUE(hold.ok()) << hold.error();
    pawlert::sql::Result locked = now(hold.exec(lock, lockParams));
    EXPECT_TRUE(locked.ok()) << locked.error;

    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = send(i); });
    // Every read comes a refresh interval after the one before it, so it sees a fresh
    // snapshot, never one taken before these requests started.
    int waiting = 0;
    auto end = std::chrono::steady_clock::now() + deadline;
    do {
        std::this_thread::sleep_for(kLockTablesRefresh);
        waiting = lockWaits(db, waitsAt);
    } while (waiting < n && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(waiting, n) << "requests waiting at: " << waitsAt;
    EXPECT_EQ(now(hold.commit()), "");
    for (auto& t : threads) t.join();
    return replies;
}

}  // namespace apitest
