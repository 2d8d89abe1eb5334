#pragma once
// Typed rows: a struct per table or per query result, read once here by column name.
//
//   struct UserListRow {
//       std::int64_t user_id = 0;
//       std::string full_name;               // NULL reads as ""
//       std::optional<std::string> phone;    // NULL reads as empty
//       json::DateTime created_at;
//       static constexpr auto columns = std::tuple{
//           store::col("user_id", &UserListRow::user_id),
//           store::col("full_name", &UserListRow::full_name),
//           store::col("phone", &UserListRow::phone),
//           store::col("created_at", &UserListRow::created_at, store::NotNull{}),
//       };
//   };
//   auto users = ctx.store().select<UserListRow>(kSelectUsers);     // or select<T>(tx, ...)
//   if (!users.ok()) ... users.error ...                            // the statement failed
//   if (!users.unreadable.empty()) ... fail, or ignore it to skip such rows ...
//   for (const UserListRow& u : users) ... u.full_name ...
//
// A column's name is its select-list name or alias. A column marked NotNull that is NULL
// makes its row unreadable: the row is left out of the result, and `unreadable` holds the
// driver's text for the first such row, e.g. `sql: Scan error on column index 3, name
// "created_at": converting NULL is unsupported` (NotNull{"string"}: "converting NULL to string
// is unsupported"), with the column's position in the select list. Callers that fail on such
// a row report `unreadable`; callers that skip such rows just use the rows (`skipped` holds the
// text of every row left out, in result order, for callers that log each). selectOne<T>
// reads the first row only. Members may be std::int64_t, int, double, bool, std::string,
// json::DateTime or std::optional of those; a name the result lacks throws std::out_of_range.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/sql.hpp"

namespace pawlert::store {

// A column that must not be NULL; `into` names the type the driver would have read it into
// ("string", "int64", ...), or nothing.
struct NotNull {
    std::string_view into;
};

template <class T, class M>
struct Column {
    std::string_view name;
    M T::*member;
    bool nullable = true;
    std::string_view into;
};

template <class T, class M>
constexpr Column<T, M> col(std::string_view name, M T::*member) {
    return {name, member, true, {}};
}
template <class T, class M>
constexpr Column<T, M> col(std::string_view name, M T::*member, NotNull notNull) {
    return {name, member, false, notNull.into};
}

template <class T>
struct Rows {
    std::vector<T> rows;
    std::string error;       // the statement's error text, or ""
    std::string unreadable;  // the first row left out for a NULL in a NotNull column, or ""
    // The driver's text of every row left out, in result order.
    std::vector<std::string> skipped;

    bool ok() const { return error.empty(); }
    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
    auto begin() const { return rows.begin(); }
    auto end() const { return rows.end(); }
};

template <class T>
struct One {
    std::optional<T> row;    // empty when there is no row, or it is unreadable
    std::string error;       // the statement's error text, or ""
    std::string unreadable;  // as in Rows

    bool ok() const { return error.empty(); }
};

namespace rows_detail {

inline void read(const sql::Row& r, std::size_t i, std::int64_t& v) { v = r.i64(i); }
inline void read(const sql::Row& r, std::size_t i, int& v) { v = static_cast<int>(r.i64(i)); }
inline void read(const sql::Row& r, std::size_t i, double& v) { v = r.f64(i); }
inline void read(const sql::Row& r, std::size_t i, bool& v) { v = r.boolean(i); }
inline void read(const sql::Row& r, std::size_t i, std::string& v) { v = r.str(i); }
inline void read(const sql::Row& r, std::size_t i, json::DateTime& v) { v = r.time(i); }
template <class V>
void read(const sql::Row& r, std::size_t i, std::optional<V>& v) {
    if (r.isNull(i)) {
        v.reset();
        return;
    }
    V value{};
    read(r, i, value);
    v = std::move(value);
}

inline std::size_t position(const sql::ColumnNames& names, std::string_view name) {
    for (std::size_t i = 0; names && i < names->size(); ++i)
        if ((*names)[i] == name) return i;
    throw std::out_of_range("sql: result has no column " + std::string(name));
}

// The positions of T's columns in a result.
template <class T>
auto positions(const sql::ColumnNames& names) {
    return std::apply([&](const auto&... c) { return std::array<std::size_t, sizeof...(c)>{position(names, c.name)...}; },
                      T::columns);
}

// Reads one row into out. Returns "" or the driver's text for the NotNull column of lowest
// position that is NULL.
template <class T, class Positions>
std::string readRow(const sql::Row& row, const Positions& at, T& out) {
    std::size_t k = 0, bad = std::numeric_limits<std::size_t>::max();
    std::string_view badName, badInto;
    auto one = [&](const auto& c) {
        std::size_t i = at[k++];
        if (!c.nullable && row.isNull(i)) {
            if (i < bad) bad = i, badName = c.name, badInto = c.into;
            return;
        }
        read(row, i, out.*(c.member));
    };
    std::apply([&](const auto&... c) { (one(c), ...); }, T::columns);
    return bad == std::numeric_limits<std::size_t>::max() ? std::string() : sql::nullScanError(bad, badName, badInto);
}

}  // namespace rows_detail

// The typed rows of a statement's result.
template <class T>
Rows<T> readRows(const sql::Result& res) {
    Rows<T> out;
    out.error = res.error;
    if (!res.ok() || res.rows.empty()) return out;
    auto at = rows_detail::positions<T>(res.columns);
    out.rows.reserve(res.rows.size());
    for (const sql::Row& row : res.rows) {
        T value{};
        std::string err = rows_detail::readRow(row, at, value);
        if (err.empty()) {
            out.rows.push_back(std::move(value));
        } else {
            if (out.unreadable.empty()) out.unreadable = err;
            out.skipped.push_back(std::move(err));
        }
    }
    return out;
}

// The first row of a statement's result, typed.
template <class T>
One<T> readOne(const sql::Result& res) {
    One<T> out;
    out.error = res.error;
    if (!res.ok() || res.rows.empty()) return out;
    T value{};
    out.unreadable = rows_detail::readRow(res.rows.front(), rows_detail::positions<T>(res.columns), value);
    if (out.unreadable.empty()) out.row = std::move(value);
    return out;
}

// A statement's result, once it has run, read into T.
template <class T>
core::Task<Rows<T>> readRowsOf(core::Task<sql::Result> statement) {
    co_return readRows<T>(co_await std::move(statement));
}
template <class T>
core::Task<One<T>> readOneOf(core::Task<sql::Result> statement) {
    co_return readOne<T>(co_await std::move(statement));
}

// The same inside a unit of work.
template <class T, class... A>
core::Task<Rows<T>> select(sql::Tx& tx, std::string_view query, A&&... args) {
    return readRowsOf<T>(tx.execute(query, std::forward<A>(args)...));
}
template <class T, class... A>
core::Task<One<T>> selectOne(sql::Tx& tx, std::string_view query, A&&... args) {
    return readOneOf<T>(tx.execute(query, std::forward<A>(args)...));
}

// A single count, selected AS n: the row of many COUNT(*) and MAX() reads.
struct CountRow {
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{col("n", &CountRow::n)};
};

}  // namespace pawlert::store
