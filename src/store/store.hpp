#pragma once
// The store: the database together with the tables the service owns. Every service-created
// table is ensured once per process (at start-up), and again when a statement reports it
// missing, so no request pays for a create statement and none fails for a table that no
// earlier request happened to create.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sql.hpp"
#include "store/rows.hpp"
#include "store/tables.hpp"

namespace pawlert::store {

struct Options {
    // Value of the seeded qr_code_url setting.
    std::string qrCodeUrl = "https://pawlert.app/qr/pawlert.jpg";
};

class Store {
public:
    explicit Store(sql::Database& db, Options options = {});
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The bare database, for the tests' own hooks (a row held locked, a trigger); the service
    // goes through exec/execute, select and transact, which repair missing tables.
    sql::Database& db() { return db_; }
    const Options& options() const { return options_; }

    // Creates every service table that does not exist yet, converts one found with another
    // collation (logged), and runs the seeds. Returns "" or the first error text; the
    // tables that could be ensured are ensured either way.
    std::string ensureAll();
    // Ensures one table (once per process unless force: after start-up an atomic read).
    // Completes with "" or the error text. exec and transact repair a missing table
    // themselves; a route whose answer names a table that cannot be made asks here first.
    core::Task<std::string> ensure(std::string_view table, bool force = false);
    // Runs the column migrations of a table the installation made (see columnMigrations).
    // Returns "" or the first error text. For start-up: blocks the calling thread.
    std::string migrate(std::string_view table);
    // Runs a table's seeding statements again (they insert only what is missing). Completes
    // with "" or the error text.
    core::Task<std::string> seed(std::string_view table);

    // One statement outside a transaction; when the server reports a missing table, the
    // service's tables are ensured again and the statement is retried once.
    // Statements outside a unit of work; DDL and statements the binary protocol cannot prepare
    // go through execText, with the same repair.
    // Every call is awaited at once: the query must live until it completes.
    core::Task<sql::Result> exec(std::string_view query, std::vector<sql::Param> params = {});
    template <class... A>
    core::Task<sql::Result> execute(std::string_view query, A&&... args) {
        return exec(query, std::vector<sql::Param>{sql::Param(std::forward<A>(args))...});
    }
    core::Task<sql::Result> execText(std::string_view query);

    // A statement's rows read into T (see store/rows.hpp), with the same retry as exec.
    template <class T, class... A>
    core::Task<Rows<T>> select(std::string_view query, A&&... args) {
        return readRowsOf<T>(execute(query, std::forward<A>(args)...));
    }
    template <class T, class... A>
    core::Task<One<T>> selectOne(std::string_view query, A&&... args) {
        return readOneOf<T>(execute(query, std::forward<A>(args)...));
    }

    // Runs a unit of work in a transaction (see sql::Database::transact: it commits itself,
    // and runs again after a write conflict or a lost node). When a statement of its last run
    // met a missing table and the run did not commit, the service's tables are ensured again
    // and the unit is run once more. A unit may tolerate a failed statement and commit anyway
    // (a notification it can do without), so a table this process has not ensured yet (start-up
    // could not) is ensured before the first run rather than after it.
    //
    // unit(tx) returns a task: co_await store.transact([&](sql::Tx& tx) -> core::Task<X> {...}).
    template <class Unit>
    auto transact(Unit unit) -> core::Task<typename sql::TaskValue<std::invoke_result_t<Unit&, sql::Tx&>>::type> {
        if (!allEnsured_.load(std::memory_order_acquire)) co_await ensureUnensured();
        for (bool repaired = false;; repaired = true) {
            const std::uint64_t seen = repairsSoFar();
            bool missedTable = false;
            auto outcome = co_await db_.transact([&](sql::Tx& tx) -> std::invoke_result_t<Unit&, sql::Tx&> {
                auto o = co_await unit(tx);
                missedTable = tx.missedTable() && !tx.committed();
                co_return o;
            });
            if (!missedTable || repaired) co_return outcome;
            co_await ensureAllAgain(seen);
        }
    }

private:
    // After a statement found a service table missing (dropped behind the service's back, or
    // start-up could not create it): ensures every service table, unless a repair has ended
    // since `seen` (repairsSoFar() before the statement), so that the statements that met one
    // missing table at once repair it once; each failure shows when the statement runs again.
    core::Task<void> ensureAllAgain(std::uint64_t seen);
    std::uint64_t repairsSoFar() const { return repairs_.load(std::memory_order_acquire); }
    // Ensures the tables that this process has not ensured yet (callers skip it once every
    // table is: allEnsured_).
    core::Task<void> ensureUnensured();
    core::Task<std::string> ensureAllNow();
    // The ensures run one at a time in the process, awaited like any statement: a task that
    // finds others under way waits its turn in short sleeps on its own loop, so that neither
    // a loop's thread nor a lock is held while another loop repairs a table.
    class EnsureTurn {
    public:
        explicit EnsureTurn(Store* store) : store_(store) {}
        EnsureTurn(EnsureTurn&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
        EnsureTurn& operator=(EnsureTurn&&) = delete;
        ~EnsureTurn() {
            if (store_) store_->ensuring_.store(false, std::memory_order_release);
        }

    private:
        Store* store_;
    };
    core::Task<EnsureTurn> takeEnsureTurn();
    // Records an ensured table; the caller has the ensure turn.
    void markEnsured(const TableDef& t);
    // Creates the table if absent, converts it when it was found in another collation, migrates
    // and seeds it. Completes with "" or the error text.
    core::Task<std::string> ensureOne(const TableDef& t, std::string foundCollation);
    std::vector<sql::Param> seedParams(const TableDef& t) const;

    sql::Database& db_;
    Options options_;
    std::atomic<bool> ensuring_{false};  // an ensure has the turn
    // Per registry entry: ensured by this process. Read without the lock, so the create-before-
    // use calls of the request paths cost nothing once start-up has ensured every table.
    std::unique_ptr<std::atomic<bool>[]> ensured_;
    std::atomic<bool> allEnsured_{false};
    std::atomic<std::uint64_t> repairs_{0};  // repairs after a missing table, ended so far
};

}  // namespace pawlert::store
