#include "store/store.hpp"

#include <fmt/format.h>

#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace pawlert::store {
namespace {

// The ensures run on the calling thread, blocking it.
sql::Result now(core::Task<sql::Result> statement) { return core::runBlocking(std::move(statement)); }

constexpr std::string_view kTableCollations =
    "SELECT TABLE_NAME AS name, TABLE_COLLATION AS collation FROM information_schema.TABLES"
    " WHERE TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kHasColumn =
    "SELECT COUNT(*) AS n FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";

// Adds a missing column once. Returns "" or the error text.
std::string migrate(sql::Database& db, const ColumnMigration& m) {
    sql::Result has = now(db.execute(kHasColumn, m.table, m.column));
    if (!has) return has.error;
    if (const sql::Row* row = has.first(); row && row->i64("n") > 0) return {};
    if (sql::Result alter = now(db.execText(m.alter)); !alter) return alter.error;
    if (m.fill.empty()) {
        log::processBlocking(fmt::format("table {}: {} (column {} added)", m.table, m.note, m.column));
        return {};
    }
    sql::Result fill = now(db.execText(m.fill));
    if (!fill) return fill.error;
    log::processBlocking(fmt::format("table {}: column {} added ({}: {})", m.table, m.column, m.note, fill.affected));
    return {};
}

// Runs the migrations of one table. Returns "" or the first error text.
std::string migrateTable(sql::Database& db, std::string_view table) {
    for (const ColumnMigration& m : columnMigrations())
        if (m.table == table)
            if (std::string err = migrate(db, m); !err.empty()) return err;
    return {};
}

}  // namespace

Store::Store(sql::Database& db, Options options)
    : db_(db), options_(std::move(options)), ensured_(std::make_unique<std::atomic<bool>[]>(serviceTables().size())) {}

std::string Store::ensureOne(const TableDef& t, std::string_view foundCollation) {
    if (sql::Result res = now(db_.execText(createStatement(t))); !res) return res.error;
    if (!foundCollation.empty() && foundCollation != kCollation) {
        const std::string convert =
            fmt::format("ALTER TABLE {} CONVERT TO CHARACTER SET {} COLLATE {}", t.name, kCharset, kCollation);
        sql::Result alter = now(db_.execText(convert));
        if (!alter) return alter.error;
        log::processBlocking(fmt::format("table {} converted from {} to {}", t.name, foundCollation, kCollation));
    }
    if (std::string err = migrateTable(db_, t.name); !err.empty()) return err;
    if (t.seed.empty()) return {};
    return now(db_.exec(t.seed, seedParams(t))).error;
}

std::vector<sql::Param> Store::seedParams(const TableDef& t) const {
    // The only seed with a parameter is the settings table's QR-code address.
    std::vector<sql::Param> params;
    if (t.seed.find('?') != std::string_view::npos) params.emplace_back(options_.qrCodeUrl);
    return params;
}

core::Task<std::string> Store::seed(std::string_view name) {
    const TableDef* t = findTable(name);
    if (!t) co_return fmt::format("store: no table {}", name);
    if (t->seed.empty()) co_return std::string();
    sql::Result r = co_await exec(t->seed, seedParams(*t));  // a dropped table is made again first
    co_return r.error;
}

std::string Store::ensureAll() {
    std::lock_guard lock(mu_);
    // The collations of the tables that exist already, read once: a table an earlier
    // installation made in another collation is converted.
    sql::Result found = now(db_.execute(kTableCollations));
    auto collationOf = [&found](std::string_view name) -> std::string {
        for (const sql::Row& row : found.rows)
            if (row.str("name") == name) return row.optStr("collation").value_or("");
        return {};
    };
    std::string first = found.error;  // without the collations, tables are still created
    for (const TableDef& t : serviceTables()) {
        std::string err = ensureOne(t, collationOf(t.name));
        if (err.empty()) {
            markEnsured(t);
        } else if (first.empty()) {
            first = err;
        }
    }
    return first;
}

std::string Store::ensure(std::string_view name, bool force) {
    const TableDef* t = findTable(name);
    if (!t) return fmt::format("store: no table {}", name);
    std::atomic<bool>& known = ensured_[t - serviceTables().data()];
    if (!force && known.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu_);
    if (!force && known.load(std::memory_order_relaxed)) return {};
    std::string err = ensureOne(*t, {});
    if (err.empty()) markEnsured(*t);
    return err;
}

void Store::markEnsured(const TableDef& t) {
    ensured_[&t - serviceTables().data()].store(true, std::memory_order_release);
    for (std::size_t i = 0; i < serviceTables().size(); ++i)
        if (!ensured_[i].load(std::memory_order_relaxed)) return;
    allEnsured_.store(true, std::memory_order_release);
}

void Store::ensureUnensured() {
    if (allEnsured_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    for (const TableDef& t : serviceTables())
        if (!ensured_[&t - serviceTables().data()].load(std::memory_order_relaxed))
            if (ensureOne(t, {}).empty()) markEnsured(t);  // a failure shows in the statement
}

std::string Store::migrate(std::string_view table) {
    std::lock_guard lock(mu_);
    return migrateTable(db_, table);
}

void Store::ensureAllAgain() {
    std::lock_guard lock(mu_);
    for (const TableDef& t : serviceTables())
        if (ensureOne(t, {}).empty()) markEnsured(t);
}

core::Task<sql::Result> Store::exec(std::string_view query, std::vector<sql::Param> params) {
    sql::Result res = co_await db_.exec(query, params);
    if (res.errorCode != sql::kErrNoSuchTable) co_return res;
    ensureAllAgain();
    res = co_await db_.exec(query, std::move(params));
    co_return res;
}

core::Task<sql::Result> Store::execText(std::string_view query) {
    sql::Result res = co_await db_.execText(query);
    if (res.errorCode != sql::kErrNoSuchTable) co_return res;
    ensureAllAgain();
    res = co_await db_.execText(query);
    co_return res;
}

}  // namespace pawlert::store
