#pragma once
// The rows the cases routes read (reports, tracking, SOS, history, sharing, notifications),
// each named as its query's select list. A column marked NotNull is one whose NULL leaves the
// row out (or, where the route reads one row, answers as no row).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "store/rows.hpp"

namespace pawlert::store {

// A reporter's emergency report in the history; every value must be readable as text.
struct EmergencyHistoryRow {
    std::int64_t report_id = 0;
    std::string case_code;
    std::string animal_type;
    std::string injury_type;
    std::string severity_level;
    std::string location_address;
    std::string image_url;
    std::string status;
    json::DateTime created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &EmergencyHistoryRow::report_id, NotNull{"string"}),
        col("case_code", &EmergencyHistoryRow::case_code, NotNull{"string"}),
        col("animal_type", &EmergencyHistoryRow::animal_type, NotNull{"string"}),
        col("injury_type", &EmergencyHistoryRow::injury_type, NotNull{"string"}),
        col("severity_level", &EmergencyHistoryRow::severity_level, NotNull{"string"}),
        col("location_address", &EmergencyHistoryRow::location_address, NotNull{"string"}),
        col("image_url", &EmergencyHistoryRow::image_url, NotNull{"string"}),
        col("status", &EmergencyHistoryRow::status, NotNull{"string"}),
        col("created_at", &EmergencyHistoryRow::created_at, NotNull{"string"}),
    };
};

// A reporter's deceased-animal report in the history; every value must be readable as text.
struct DeceasedHistoryRow {
    std::int64_t report_id = 0;
    std::string animal_type;
    std::string location_address;
    std::string image_url;
    std::string status;
    json::DateTime created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &DeceasedHistoryRow::report_id, NotNull{"string"}),
        col("animal_type", &DeceasedHistoryRow::animal_type, NotNull{"string"}),
        col("location_address", &DeceasedHistoryRow::location_address, NotNull{"string"}),
        col("image_url", &DeceasedHistoryRow::image_url, NotNull{"string"}),
        col("status", &DeceasedHistoryRow::status, NotNull{"string"}),
        col("created_at", &DeceasedHistoryRow::created_at, NotNull{"string"}),
    };
};

// A notification in its addressee's list. Every column may be NULL: the list reads a row up
// to its first NULL (see GetUserNotifications).
struct NotificationRow {
    std::optional<std::int64_t> notification_id;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<bool> is_read;
    std::optional<std::string> notification_type;
    std::optional<json::DateTime> created_at;
    static constexpr auto columns = std::tuple{
        col("notification_id", &NotificationRow::notification_id),
        col("title", &NotificationRow::title),
        col("message", &NotificationRow::message),
        col("is_read", &NotificationRow::is_read),
        col("notification_type", &NotificationRow::notification_type),
        col("created_at", &NotificationRow::created_at),
    };
};

// How many "system" notifications refer to a new report.
struct NotifiedCountRow {
    std::int64_t notified = 0;
    static constexpr auto columns = std::tuple{col("notified", &NotifiedCountRow::notified)};
};

// A shared case's card and its reporter; a card without its texts names no case.
struct ShareCardRow {
    std::string animal_type;
    std::string location_address;
    std::string image_url;
    std::optional<std::int64_t> user_id;
    static constexpr auto columns = std::tuple{
        col("animal_type", &ShareCardRow::animal_type, NotNull{}),
        col("location_address", &ShareCardRow::location_address, NotNull{}),
        col("image_url", &ShareCardRow::image_url, NotNull{}),
        col("user_id", &ShareCardRow::user_id),
    };
};

// An online volunteer the SOS caller may phone; one without a name or a number is left out.
struct OnlineVolunteerRow {
    std::int64_t volunteer_id = 0;
    std::string full_name;
    std::string phone;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &OnlineVolunteerRow::volunteer_id),
        col("full_name", &OnlineVolunteerRow::full_name, NotNull{}),
        col("phone", &OnlineVolunteerRow::phone, NotNull{}),
    };
};

// A timeline entry of a case; one with a NULL is not shown.
struct TimelineEntryRow {
    std::string status;
    std::string status_description;
    json::DateTime created_at;
    std::string created_by;
    static constexpr auto columns = std::tuple{
        col("status", &TimelineEntryRow::status, NotNull{}),
        col("status_description", &TimelineEntryRow::status_description, NotNull{}),
        col("created_at", &TimelineEntryRow::created_at, NotNull{}),
        col("created_by", &TimelineEntryRow::created_by, NotNull{}),
    };
};

// The volunteer a report is assigned to, if any.
struct AssignedVolunteerRow {
    std::optional<std::int64_t> assigned_volunteer_id;
    static constexpr auto columns =
        std::tuple{col("assigned_volunteer_id", &AssignedVolunteerRow::assigned_volunteer_id)};
};

// The assigned volunteer as the tracking page shows them (name and phone already defaulted).
struct CaseVolunteerRow {
    std::int64_t volunteer_id = 0;
    std::int64_t user_id = 0;
    std::string full_name;
    std::string phone;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &CaseVolunteerRow::volunteer_id),
        col("user_id", &CaseVolunteerRow::user_id),
        col("full_name", &CaseVolunteerRow::full_name),
        col("phone", &CaseVolunteerRow::phone),
    };
};

}  // namespace pawlert::store
