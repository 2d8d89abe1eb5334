#pragma once
// The rows the accounts area reads: login, password reset, profile and the reporter's
// figures (see store/rows.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "store/rows.hpp"

namespace pawlert::store {

// The login lookup's one row: the name's key, and the account when there is one.
struct LoginKeyRow {
    std::string name_key;
    std::optional<std::int64_t> user_id;
    static constexpr auto columns = std::tuple{
        col("name_key", &LoginKeyRow::name_key),
        col("user_id", &LoginKeyRow::user_id),
    };
};

// The same row read as an account that can log in: none when any of its columns is NULL.
struct LoginAccountRow {
    std::int64_t user_id = 0;
    std::string full_name;
    std::string password_hash;
    std::string role;
    static constexpr auto columns = std::tuple{
        col("user_id", &LoginAccountRow::user_id, NotNull{}),
        col("full_name", &LoginAccountRow::full_name, NotNull{}),
        col("password_hash", &LoginAccountRow::password_hash, NotNull{}),
        col("role", &LoginAccountRow::role, NotNull{}),
    };
};

// The reset lookup's one row: the address's key, and the account it names, if any.
struct ResetAccountRow {
    std::string name_key;
    std::optional<std::int64_t> user_id;
    std::string email;
    static constexpr auto columns = std::tuple{
        col("name_key", &ResetAccountRow::name_key),
        col("user_id", &ResetAccountRow::user_id),
        col("email", &ResetAccountRow::email),
    };
};

// A live reset code.
struct ResetCodeRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    static constexpr auto columns = std::tuple{
        col("id", &ResetCodeRow::id),
        col("user_id", &ResetCodeRow::user_id),
    };
};

// The profile as its owner reads it; a NULL in any column but the picture makes it unreadable.
struct ProfileRow {
    std::string username;
    std::string full_name;
    std::string email;
    std::string phone;
    std::string profile_image;
    bool is_verified = false;
    std::string role;
    json::DateTime created_at;
    static constexpr auto columns = std::tuple{
        col("username", &ProfileRow::username, NotNull{}), col("full_name", &ProfileRow::full_name, NotNull{}),
        col("email", &ProfileRow::email, NotNull{}),       col("phone", &ProfileRow::phone, NotNull{}),
        col("profile_image", &ProfileRow::profile_image),  col("is_verified", &ProfileRow::is_verified, NotNull{}),
        col("role", &ProfileRow::role, NotNull{}),         col("created_at", &ProfileRow::created_at, NotNull{}),
    };
};

// Whether a user exists.
struct FoundRow {
    std::int64_t found = 0;
    static constexpr auto columns = std::tuple{col("found", &FoundRow::found)};
};

// One kind's report counts.
struct ReportCountsRow {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::int64_t in_progress = 0;
    static constexpr auto columns = std::tuple{
        col("total", &ReportCountsRow::total),
        col("completed", &ReportCountsRow::completed),
        col("in_progress", &ReportCountsRow::in_progress),
    };
};

// One of the latest reports of either kind.
struct ActivityRow {
    std::int64_t id = 0;
    std::optional<std::string> case_code;
    std::string animal_type;
    std::string title;
    std::string status;
    json::DateTime created_at;
    std::string report_type;
    static constexpr auto columns = std::tuple{
        col("id", &ActivityRow::id),
        col("case_code", &ActivityRow::case_code),
        col("animal_type", &ActivityRow::animal_type),
        col("title", &ActivityRow::title),
        col("status", &ActivityRow::status),
        col("created_at", &ActivityRow::created_at, NotNull{}),
        col("report_type", &ActivityRow::report_type),
    };
};

}  // namespace pawlert::store
