/*
 * Keeps the service's tables present. Each table is created from its definition, converted when
 * found in another collation, migrated and seeded, and this process records that it ensured it.
 * Every ensure runs one at a time through an atomic turn flag: takeEnsureTurn sets it and the
 * EnsureTurn guard clears it. exec and execText run a statement once, and on a missing-table error
 * they re-ensure every table and retry once. The repairs_ counter lets statements that failed
 * together share a single repair.
 */
#include "store/store.hpp"

#include <fmt/format.h>

#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace pawlert::store {
namespace {

// How long a task that finds the ensures under way waits before it looks again.
constexpr std::chrono::milliseconds kEnsureTurnWait{5};

// Read once per ensureAll. A table absent from these rows gets an empty collation and is only
// created, not converted.
constexpr std::string_view kTableCollations =
    "SELECT TABLE_NAME AS name, TABLE_COLLATION AS collation FROM information_schema.TABLES"
    " WHERE TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kHasColumn =
    "SELECT COUNT(*) AS n FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";
constexpr std::string_view kHasKey =
    "SELECT COUNT(*) AS n FROM information_schema.STATISTICS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ? AND COLUMN_NAME = ?";

// Adds the column and fills it. Completes with "" or the error text.
core::Task<std::string> addColumn(sql::Database& db, const ColumnMigration& m) {
    sql::Result alter = co_await db.execText(m.alter);
    if (!alter) co_return alter.error;
    if (m.fill.empty()) {
        log::processBlocking(fmt::format("table {}: {} (column {} added)", m.table, m.note, m.column));
        co_return std::string();
    }
    // The fill runs only once the column exists. If the fill fails, the column stays, and migrate
    // skips addColumn for a present column, so the fill is not run again.
    sql::Result fill = co_await db.execText(m.fill);
    if (!fill) co_return fill.error;
    log::processBlocking(fmt::format("table {}: column {} added ({}: {})", m.table, m.column, m.note, fill.affected));
    co_return std::string();
}

// Adds a missing column once, then makes its key when it has none. Completes with "" or the
// error text.
core::Task<std::string> migrate(sql::Database& db, const ColumnMigration& m) {
    One<CountRow> column = co_await readOneOf<CountRow>(db.execute(kHasColumn, m.table, m.column));
    if (!column.ok()) co_return column.error;
    // A missing count row is treated as no column.
    const bool hasColumn = column.row && column.row->n > 0;
    if (!hasColumn) {
        std::string err = co_await addColumn(db, m);
        if (!err.empty()) co_return err;
    }
    if (m.keyChange.empty()) co_return std::string();
    One<CountRow> key = co_await readOneOf<CountRow>(db.execute(kHasKey, m.table, m.key, m.column));
    if (!key.ok()) co_return key.error;
    // A count above zero means the named key already covers the column, so no key change runs.
    if (key.row && key.row->n > 0) co_return std::string();
    sql::Result made = co_await db.execText(m.keyChange);
    if (!made) co_return fmt::format("unique key {} ({}) not made: {}", m.key, m.column, made.error);
    // Made with its new column, the key is part of the change already logged.
    if (hasColumn) log::processBlocking(fmt::format("table {}: unique key {} made on {}", m.table, m.key, m.column));
    co_return std::string();
}

// Runs the migrations of one table. Completes with "" or the first error text.
core::Task<std::string> migrateTable(sql::Database& db, std::string_view table) {
    // Migrations run in columnMigrations order and stop at the first error, so later ones for the
    // same table wait for the next run.
    for (const ColumnMigration& m : columnMigrations()) {
        if (m.table != table) continue;
        std::string err = co_await migrate(db, m);
        if (!err.empty()) co_return err;
    }
    co_return std::string();
}

}  // namespace

// ensured_ holds one flag per serviceTables() entry, indexed by the entry's offset in that span;
// all start false.
Store::Store(sql::Database& db, Options options)
    : db_(db), options_(std::move(options)), ensured_(std::make_unique<std::atomic<bool>[]>(serviceTables().size())) {}

core::Task<std::string> Store::ensureOne(const TableDef& t, std::string foundCollation) {
    const std::string create = createStatement(t);
    sql::Result res = co_await db_.execText(create);
    if (!res) co_return res.error;
    // An empty collation means the table was not looked up or did not exist, so only a differing
    // non-empty collation triggers the conversion.
    if (!foundCollation.empty() && foundCollation != kCollation) {
        const std::string convert =
            fmt::format("ALTER TABLE {} CONVERT TO CHARACTER SET {} COLLATE {}", t.name, kCharset, kCollation);
        sql::Result alter = co_await db_.execText(convert);
        if (!alter) co_return alter.error;
        log::processBlocking(fmt::format("table {} converted from {} to {}", t.name, foundCollation, kCollation));
    }
    std::string err = co_await migrateTable(db_, t.name);
    // A migration error skips seeding. A table without a seed completes with the migration result.
    if (!err.empty() || t.seed.empty()) co_return err;
    sql::Result seeded = co_await db_.exec(t.seed, seedParams(t));
    co_return seeded.error;
}

core::Task<Store::EnsureTurn> Store::takeEnsureTurn() {
    const core::TaskEnv& env = core::envOrBlocking(co_await core::currentEnv{});
    while (ensuring_.exchange(true, std::memory_order_acquire)) co_await env.loop->sleep(kEnsureTurnWait);
    co_return EnsureTurn(this);
}

std::vector<sql::Param> Store::seedParams(const TableDef& t) const {
    // The only seed with a parameter is the settings table's QR-code address.
    std::vector<sql::Param> params;
    // A seed containing '?' gets the QR address as its single parameter. Any other seed gets an
    // empty list.
    if (t.seed.find('?') != std::string_view::npos) params.emplace_back(options_.qrCodeUrl);
    return params;
}

core::Task<std::string> Store::seed(std::string_view name) {
    const TableDef* t = findTable(name);
    if (!t) co_return fmt::format("store: no table {}", name);
    if (t->seed.empty()) co_return std::string();
    // Goes through exec, not db_, so the seed gets the missing-table repair and one retry.
    sql::Result r = co_await exec(t->seed, seedParams(*t));  // a dropped table is made again first
    co_return r.error;
}

std::string Store::ensureAll() { return core::runBlocking(ensureAllNow()); }

core::Task<std::string> Store::ensureAllNow() {
    EnsureTurn turn = co_await takeEnsureTurn();
    // The collations of the tables that exist already, read once: a table an earlier
    // installation made in another collation is converted.
    sql::Result found = co_await db_.execute(kTableCollations);
    auto collationOf = [&found](std::string_view name) -> std::string {
        for (const sql::Row& row : found.rows)
            if (row.str("name") == name) return row.optStr("collation").value_or("");
        return {};
    };
    // A failed collation read becomes the error returned, yet every table is still created.
    std::string first = found.error;  // without the collations, tables are still created
    for (const TableDef& t : serviceTables()) {
        std::string err = co_await ensureOne(t, collationOf(t.name));
        // Every table is tried even after a failure, and only the first error text is kept.
        if (err.empty()) {
            markEnsured(t);
        } else if (first.empty()) {
            first = err;
        }
    }
    co_return first;
}

core::Task<std::string> Store::ensure(std::string_view name, bool force) {
    const TableDef* t = findTable(name);
    if (!t) co_return fmt::format("store: no table {}", name);
    // findTable and serviceTables() walk the same array, so the pointer difference is the table's
    // index.
    std::atomic<bool>& known = ensured_[t - serviceTables().data()];
    // Fast path: one acquire load, and no turn taken.
    if (!force && known.load(std::memory_order_acquire)) co_return std::string();
    EnsureTurn turn = co_await takeEnsureTurn();
    // Checked again with the turn held, because another task may have ensured the table while this
    // one waited.
    if (!force && known.load(std::memory_order_relaxed)) co_return std::string();
    std::string err = co_await ensureOne(*t, {});
    if (err.empty()) markEnsured(*t);
    co_return err;
}

void Store::markEnsured(const TableDef& t) {
    // allEnsured_ turns true only once no flag is false, which lets transact skip ensureUnensured.
    ensured_[&t - serviceTables().data()].store(true, std::memory_order_release);
    for (std::size_t i = 0; i < serviceTables().size(); ++i)
        if (!ensured_[i].load(std::memory_order_relaxed)) return;
    allEnsured_.store(true, std::memory_order_release);
}

core::Task<void> Store::ensureUnensured() {
    if (allEnsured_.load(std::memory_order_acquire)) co_return;
    EnsureTurn turn = co_await takeEnsureTurn();
    for (const TableDef& t : serviceTables()) {
        if (ensured_[&t - serviceTables().data()].load(std::memory_order_relaxed)) continue;
        std::string err = co_await ensureOne(t, {});
        if (err.empty()) markEnsured(t);  // a failure shows in the statement
    }
}

std::string Store::migrate(std::string_view table) {
    return core::runBlocking([](Store& store, std::string_view name) -> core::Task<std::string> {
        // Takes the ensure turn too, so a migration never overlaps a create or repair.
        EnsureTurn turn = co_await store.takeEnsureTurn();
        std::string err = co_await migrateTable(store.db_, name);
        co_return err;
    }(*this, table));
}

core::Task<void> Store::ensureAllAgain(std::uint64_t seen) {
    EnsureTurn turn = co_await takeEnsureTurn();
    // A repair that ended after the statement began has made what it missed, if it could.
    if (repairs_.load(std::memory_order_acquire) != seen) co_return;
    for (const TableDef& t : serviceTables()) {
        std::string err = co_await ensureOne(t, {});
        if (err.empty()) markEnsured(t);
    }
    // Raised only after a full pass. For example, two statements read 0 and both fail; the first
    // repairs and sets 1, and the second then sees 1 ≠ 0 and just retries.
    repairs_.fetch_add(1, std::memory_order_release);
}

core::Task<sql::Result> Store::exec(std::string_view query, std::vector<sql::Param> params) {
    // Read before the statement runs, so a repair that ends after it started counts as covering
    // it.
    const std::uint64_t seen = repairsSoFar();
    sql::Result res = co_await db_.exec(query, params);
    // Only the missing-table code leads to a repair. Success and every other error are returned as
    // they are.
    if (res.errorCode != sql::kErrNoSuchTable) co_return res;
    co_await ensureAllAgain(seen);
    // Retried once; a second missing-table error reaches the caller unchanged.
    res = co_await db_.exec(query, std::move(params));
    co_return res;
}

core::Task<sql::Result> Store::execText(std::string_view query) {
    const std::uint64_t seen = repairsSoFar();
    // Same read-repair-retry sequence as exec, for statements sent as plain text.
    sql::Result res = co_await db_.execText(query);
    if (res.errorCode != sql::kErrNoSuchTable) co_return res;
    co_await ensureAllAgain(seen);
    res = co_await db_.execText(query);
    co_return res;
}

}  // namespace pawlert::store
