#include "store/store.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kTableCollations =
    "SELECT TABLE_NAME AS name, TABLE_COLLATION AS collation FROM information_schema.TABLES"
    " WHERE TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kHasColumn =
    "SELECT COUNT(*) AS n FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";

// A column that tables made by an earlier version of the service lack. The table's current
// definition has it; a table without it is altered once, its rows filled in, and a line logged.
struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view alter;
    std::string_view fill;  // fills the new column of the existing rows
    std::string_view what;  // the log line's account of the change
};

constexpr ColumnMigration kMigrations[] = {
    // Reviews remember the kind of report they are about: emergency and deceased reports
    // number independently, so an id alone can name two cases. Earlier reviews resolved an
    // id to the emergency report when one existed, and to the deceased report otherwise.
    {table::kVolunteerReviews, "report_type",
     "ALTER TABLE volunteer_reviews"
     " ADD COLUMN report_type ENUM('emergency', 'deceased') NOT NULL DEFAULT 'emergency' AFTER volunteer_id,"
     " DROP INDEX uq_review_assignment_user,"
     " ADD UNIQUE KEY uq_review_assignment_user (assignment_id, user_id, report_type)",
     "UPDATE volunteer_reviews vr SET vr.report_type = 'deceased'"
     " WHERE NOT EXISTS (SELECT 1 FROM emergency_reports e WHERE e.report_id = vr.assignment_id)"
     " AND EXISTS (SELECT 1 FROM deceased_reports d WHERE d.report_id = vr.assignment_id)",
     "reviews of deceased reports"},
};

// Adds a missing column once. Returns "" or the error text.
std::string migrate(sql::Database& db, const ColumnMigration& m) {
    sql::Result has = db.execute(kHasColumn, m.table, m.column);
    if (!has) return has.error;
    if (const sql::Row* row = has.first(); row && row->i64("n") > 0) return {};
    if (sql::Result alter = db.execText(m.alter); !alter) return alter.error;
    sql::Result fill = db.execText(m.fill);
    if (!fill) return fill.error;
    log::processBlocking(fmt::format("table {}: column {} added ({}: {})", m.table, m.column, m.what, fill.affected));
    return {};
}

}  // namespace

Store::Store(sql::Database& db, Options options)
    : db_(db), options_(std::move(options)), ensured_(std::make_unique<std::atomic<bool>[]>(serviceTables().size())) {}

std::string Store::ensureOne(const TableDef& t, std::string_view foundCollation) {
    if (sql::Result res = db_.execText(createStatement(t)); !res) return res.error;
    if (!foundCollation.empty() && foundCollation != kCollation) {
        sql::Result alter = db_.execText(
            fmt::format("ALTER TABLE {} CONVERT TO CHARACTER SET {} COLLATE {}", t.name, kCharset, kCollation));
        if (!alter) return alter.error;
        log::processBlocking(fmt::format("table {} converted from {} to {}", t.name, foundCollation, kCollation));
    }
    for (const ColumnMigration& m : kMigrations)
        if (m.table == t.name)
            if (std::string err = migrate(db_, m); !err.empty()) return err;
    if (t.seed.empty()) return {};
    return db_.exec(t.seed, seedParams(t)).error;
}

std::vector<sql::Param> Store::seedParams(const TableDef& t) const {
    // The only seed with a parameter is the settings table's QR-code address.
    std::vector<sql::Param> params;
    if (t.seed.find('?') != std::string_view::npos) params.emplace_back(options_.qrCodeUrl);
    return params;
}

std::string Store::seed(std::string_view name) {
    const TableDef* t = findTable(name);
    if (!t) return fmt::format("store: no table {}", name);
    if (t->seed.empty()) return {};
    return exec(t->seed, seedParams(*t)).error;  // a dropped table is made again first
}

std::string Store::ensureAll() {
    std::lock_guard lock(mu_);
    // The collations of the tables that exist already, read once: a table an earlier
    // installation made in another collation is converted.
    sql::Result found = db_.execute(kTableCollations);
    auto collationOf = [&found](std::string_view name) -> std::string {
        for (const sql::Row& row : found.rows)
            if (row.str("name") == name) return row.optStr("collation").value_or("");
        return {};
    };
    std::string first = found.error;  // without the collations, tables are still created
    for (const TableDef& t : serviceTables()) {
        std::string err = ensureOne(t, collationOf(t.name));
        if (err.empty()) {
            ensured_[&t - serviceTables().data()].store(true, std::memory_order_release);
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
    if (err.empty()) known.store(true, std::memory_order_release);
    return err;
}

void Store::ensureAllAgain() {
    std::lock_guard lock(mu_);
    for (const TableDef& t : serviceTables()) ensureOne(t, {});
}

sql::Result Store::exec(std::string_view query, const std::vector<sql::Param>& params) {
    sql::Result res = db_.exec(query, params);
    if (res.errorCode != sql::kErrNoSuchTable) return res;
    ensureAllAgain();
    return db_.exec(query, params);
}

}  // namespace pawlert::store
