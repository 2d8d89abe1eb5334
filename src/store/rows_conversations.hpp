#pragma once
// The rows the conversations area reads: messages, the reader's conversations and the
// case's reporter (see store/rows.hpp).
#include <cstdint>
#include <string>
#include <tuple>

#include "store/rows.hpp"

namespace pawlert::store {

// A report's reporter; none when the report names nobody.
struct ReportUserRow {
    std::int64_t user_id = 0;
    static constexpr auto columns = std::tuple{col("user_id", &ReportUserRow::user_id, NotNull{})};
};

// One message of a conversation, with its sender's name and picture.
struct ChatMessageRow {
    std::int64_t message_id = 0;
    std::int64_t sender_id = 0;
    std::string sender_role;
    std::int64_t receiver_id = 0;
    std::string message;
    bool is_read = false;
    json::DateTime created_at;
    std::string sender_name;
    std::string sender_image;
    static constexpr auto columns = std::tuple{
        col("message_id", &ChatMessageRow::message_id, NotNull{}),
        col("sender_id", &ChatMessageRow::sender_id, NotNull{}),
        col("sender_role", &ChatMessageRow::sender_role, NotNull{}),
        col("receiver_id", &ChatMessageRow::receiver_id, NotNull{}),
        col("message", &ChatMessageRow::message, NotNull{}),
        col("is_read", &ChatMessageRow::is_read, NotNull{}),
        col("created_at", &ChatMessageRow::created_at, NotNull{}),
        col("sender_name", &ChatMessageRow::sender_name),
        col("sender_image", &ChatMessageRow::sender_image),
    };
};

// One of the reader's conversations.
struct ChatSummaryRow {
    std::int64_t report_id = 0;
    std::string report_type;
    json::DateTime last_message_at;
    std::string last_message;  // NULL reads as ""
    std::int64_t unread_count = 0;
    static constexpr auto columns = std::tuple{
        col("report_id", &ChatSummaryRow::report_id, NotNull{}),
        col("report_type", &ChatSummaryRow::report_type, NotNull{}),
        col("last_message_at", &ChatSummaryRow::last_message_at, NotNull{}),
        col("last_message", &ChatSummaryRow::last_message),
        col("unread_count", &ChatSummaryRow::unread_count, NotNull{}),
    };
};

// The case's reporter and place, as its workers see them.
struct ReportedCaseRow {
    std::int64_t user_id = 0;
    bool is_anonymous = false;
    double location_lat = 0;  // NULL reads as 0
    double location_lng = 0;
    std::string location_address;
    static constexpr auto columns = std::tuple{
        col("user_id", &ReportedCaseRow::user_id, NotNull{}),
        col("is_anonymous", &ReportedCaseRow::is_anonymous),
        col("location_lat", &ReportedCaseRow::location_lat),
        col("location_lng", &ReportedCaseRow::location_lng),
        col("location_address", &ReportedCaseRow::location_address),
    };
};

// A reporter's name and phone.
struct ReporterRow {
    std::string full_name;
    std::string phone;
    static constexpr auto columns = std::tuple{
        col("full_name", &ReporterRow::full_name),
        col("phone", &ReporterRow::phone),
    };
};

}  // namespace pawlert::store
