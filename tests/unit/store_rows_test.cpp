// Typed rows: members read by the select list's names, NULL read as the member allows, and
// rows whose required column is NULL left out with the driver's wording of the failure.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "store/rows.hpp"

namespace {

using namespace pawlert;
using sql::Cell;

// A result as the driver hands it over: the select list's names and the rows' cells.
sql::Result result(std::vector<std::string> names, std::vector<std::vector<Cell>> rows) {
    sql::Result r;
    r.columns = std::make_shared<const std::vector<std::string>>(std::move(names));
    for (auto& cells : rows) r.rows.emplace_back(std::move(cells), r.columns);
    return r;
}

// Declared in another order than the select list below names them.
struct Person {
    std::string name;
    std::int64_t id = 0;
    std::optional<std::string> phone;
    std::string note;
    int visits = 0;
    bool admin = false;
    std::optional<json::DateTime> seen;
    static constexpr auto columns = std::tuple{
        store::col("full_name", &Person::name, store::NotNull{"string"}),
        store::col("user_id", &Person::id, store::NotNull{"int64"}),
        store::col("phone", &Person::phone),
        store::col("note", &Person::note),
        store::col("visits", &Person::visits),
        store::col("is_admin", &Person::admin),
        store::col("created_at", &Person::seen, store::NotNull{}),
    };
};

const std::vector<std::string> kSelectList = {"user_id", "note", "phone", "visits", "is_admin", "full_name",
                                              "created_at"};
const json::DateTime kWhen{};

TEST(TypedRows, ReadsMembersByNameWithNullAsTheMemberAllows) {
    auto rows = store::readRows<Person>(
        result(kSelectList, {{std::int64_t(7), nullptr, nullptr, std::string("3"), std::int64_t(1), std::string("Ann"),
                              kWhen},
                             {std::string("8"), std::string("n"), std::string("081"), nullptr, std::string("0"),
                              std::string("Bo"), kWhen}}));
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.unreadable, "");
    ASSERT_EQ(rows.size(), 2u);
    const Person& a = rows.rows[0];
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(a.name, "Ann");
    EXPECT_EQ(a.phone, std::nullopt);
    EXPECT_EQ(a.note, "");
    EXPECT_EQ(a.visits, 3);  // parsed from text, as a Scan does
    EXPECT_TRUE(a.admin);
    EXPECT_TRUE(a.seen.has_value());
    const Person& b = rows.rows[1];
    EXPECT_EQ(b.id, 8);
    EXPECT_EQ(b.phone, "081");
    EXPECT_EQ(b.note, "n");
    EXPECT_EQ(b.visits, 0);
    EXPECT_FALSE(b.admin);
}

// The text names the column's position in the select list, not in the struct; with several
// required columns NULL, the first in the select list is the one reported.
TEST(TypedRows, ANullInARequiredColumnIsWordedAsTheDriverWordsIt) {
    struct Case {
        const char* what;
        std::vector<std::size_t> nulls;  // positions in kSelectList
        const char* text;
    } cases[] = {
        {"to string", {5}, R"(sql: Scan error on column index 5, name "full_name": converting NULL to string is unsupported)"},
        {"to int64", {0}, R"(sql: Scan error on column index 0, name "user_id": converting NULL to int64 is unsupported)"},
        {"no type", {6}, R"(sql: Scan error on column index 6, name "created_at": converting NULL is unsupported)"},
        {"first of two", {6, 5}, R"(sql: Scan error on column index 5, name "full_name": converting NULL to string is unsupported)"},
        {"nullable columns only", {1, 2, 3, 4}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Cell> cells = {std::int64_t(1), std::string("n"), std::string("p"), std::int64_t(2),
                                   std::int64_t(0), std::string("x"), kWhen};
        for (std::size_t i : c.nulls) cells[i] = nullptr;
        auto one = store::readOne<Person>(result(kSelectList, {cells}));
        EXPECT_EQ(one.unreadable, c.text);
        EXPECT_EQ(one.row.has_value(), *c.text == '\0');
    }
}

// Callers that fail report `unreadable`; callers that skip use the rows, which hold every
// readable one, before and after the unreadable ones.
TEST(TypedRows, UnreadableRowsAreLeftOutAndTheFirstIsReported) {
    auto row = [](Cell id, Cell name) {
        return std::vector<Cell>{id, nullptr, nullptr, nullptr, nullptr, name, kWhen};
    };
    auto rows = store::readRows<Person>(result(kSelectList, {row(std::int64_t(1), std::string("a")),
                                                             row(std::int64_t(2), nullptr), row(nullptr, std::string("c")),
                                                             row(std::int64_t(4), std::string("d"))}));
    EXPECT_TRUE(rows.ok());
    EXPECT_EQ(rows.unreadable,
              R"(sql: Scan error on column index 5, name "full_name": converting NULL to string is unsupported)");
    std::vector<std::int64_t> ids;
    for (const Person& p : rows) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 4}));

    // selectOne looks at the first row only.
    auto first = store::readOne<Person>(result(kSelectList, {row(std::int64_t(9), std::string("a")), row(nullptr, nullptr)}));
    ASSERT_TRUE(first.row.has_value());
    EXPECT_EQ(first.row->id, 9);
    EXPECT_EQ(first.unreadable, "");
}

TEST(TypedRows, StatementErrorsAndMissingColumns) {
    sql::Result failed;
    failed.error = "Error 1146 (42S02): Table 'x' doesn't exist";
    auto rows = store::readRows<Person>(failed);
    EXPECT_FALSE(rows.ok());
    EXPECT_EQ(rows.error, failed.error);
    EXPECT_TRUE(rows.empty());
    auto none = store::readOne<Person>(result(kSelectList, {}));
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(none.row.has_value());
    // A select list without one of the struct's names is a programming error.
    EXPECT_THROW((void)store::readRows<Person>(result({"user_id"}, {{std::int64_t(1)}})), std::out_of_range);
}

}  // namespace
