/*
 * Declares the typed rows that the administrators' figures, case lists, dashboard, fundraising
 * reviews, performance review, report page and user lists read through readRows, readOne, select
 * or selectOne. Each struct's columns tuple pairs a select-list name or alias with a member. The
 * reader looks each name up once per result, then fills every row from those positions, so the
 * tuple's order need not follow the select list. Plain members take NULL as the library reads it,
 * while NotNull ones drop a row from Rows (into skipped) or leave One::row empty with unreadable
 * set. The days and counts arrays let callers reach numbered columns by index.
 */
#pragma once
// The rows the administrators' figures, lists and reviews read (see store/rows.hpp). Counts
// and COALESCE'd columns are plain (NULL reads as 0 or ""); a column whose NULL leaves its
// row out, or fails a one-case read, is NotNull.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "store/store.hpp"

namespace pawlert::store::administration {

// ---- counters

// One count named total.
struct Total {
    // The result must have a column named exactly "total", or finding the positions throws
    // std::out_of_range. Any count query can reuse this row by aliasing its count to that name.
    std::int64_t total = 0;
    static constexpr auto columns = std::tuple{col("total", &Total::total)};
};

// No column is NotNull, so the one row of a figures query is always readable. Only a statement
// error leaves it unread.
struct VolunteerFigures {
    std::int64_t total = 0;
    std::int64_t pending = 0;
    std::int64_t approved = 0;
    static constexpr auto columns = std::tuple{
        col("total", &VolunteerFigures::total),
        col("pending", &VolunteerFigures::pending),
        col("approved", &VolunteerFigures::approved),
    };
};

// The four counts are matched by name, so a query may select them in any order.
struct SosFigures {
    std::int64_t total = 0;
    std::int64_t pending = 0;
    std::int64_t in_progress = 0;
    std::int64_t completed = 0;
    static constexpr auto columns = std::tuple{
        col("total", &SosFigures::total),
        col("pending", &SosFigures::pending),
        col("in_progress", &SosFigures::in_progress),
        col("completed", &SosFigures::completed),
    };
};

// A single-count row like Total, but the query must alias its count as "pending".
struct TrainingFigures {
    std::int64_t pending = 0;
    static constexpr auto columns = std::tuple{col("pending", &TrainingFigures::pending)};
};

// Shares open for fundraising, and those of them approved.
struct FundraisingFigures {
    // The query must alias this count as "open". FundraisingCounts below reads the same two
    // figures under "total" and "approved".
    std::int64_t open = 0;
    std::int64_t approved = 0;
    static constexpr auto columns = std::tuple{
        col("open", &FundraisingFigures::open),
        col("approved", &FundraisingFigures::approved),
    };
};

// ---- case oversight

// A case of either kind, in the twenty columns both kinds are shown with. Without a reporter
// or a creation time the case cannot be read.
struct AdminCase {
    // Both report kinds must be selected under these twenty aliases for one struct to read them. A
    // name either query lacks throws std::out_of_range rather than reading a default.
    std::int64_t report_id = 0;
    // Optional, so a NULL code stays empty and can be told apart from an empty code. The plain
    // strings beside it cannot make that distinction.
    std::optional<std::string> case_code;
    std::string report_type;
    // When user_id and created_at are both NULL, unreadable names whichever sits earlier in the
    // select list, by its position there. For example, user_id at index 3 and created_at at 19
    // gives the text for index 3, "user_id".
    std::int64_t user_id = 0;
    std::string user_name;
    std::string user_phone;
    std::string animal_type;
    std::string injury_type;
    std::string injury_description;
    std::string severity_level;
    std::string location_address;
    std::string province;
    double location_lat = 0;
    double location_lng = 0;
    std::string image_url;
    std::string status;
    // A plain int64 rather than std::optional, so this row has no member that marks a case without
    // a volunteer.
    std::int64_t assigned_volunteer_id = 0;
    std::string volunteer_name;
    std::string volunteer_phone;
    json::DateTime created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &AdminCase::report_id),
        col("case_code", &AdminCase::case_code),
        col("report_type", &AdminCase::report_type),
        col("user_id", &AdminCase::user_id, NotNull{}),
        col("user_name", &AdminCase::user_name),
        col("user_phone", &AdminCase::user_phone),
        col("animal_type", &AdminCase::animal_type),
        col("injury_type", &AdminCase::injury_type),
        col("injury_description", &AdminCase::injury_description),
        col("severity_level", &AdminCase::severity_level),
        col("location_address", &AdminCase::location_address),
        col("province", &AdminCase::province),
        col("location_lat", &AdminCase::location_lat),
        col("location_lng", &AdminCase::location_lng),
        col("image_url", &AdminCase::image_url),
        col("status", &AdminCase::status),
        col("assigned_volunteer_id", &AdminCase::assigned_volunteer_id),
        col("volunteer_name", &AdminCase::volunteer_name),
        col("volunteer_phone", &AdminCase::volunteer_phone),
        col("created_at", &AdminCase::created_at, NotNull{}),
    };
};

// ---- dashboard

// The counts of one kind of report: all, today's, and one per chart day (day0 the oldest).
struct ReportFigures {
    // Seven separate day columns let one row carry the whole chart. Callers walk them through days
    // rather than by name.
    std::int64_t total = 0;
    std::int64_t today = 0;
    std::int64_t day0 = 0, day1 = 0, day2 = 0, day3 = 0, day4 = 0, day5 = 0, day6 = 0;
    // days[k] points at the member for chart day k, so figures.*ReportFigures::days[6] reads day6,
    // the newest day. Adding a day needs a member, an entry here, a larger array size and a col
    // entry, all kept in step.
    static constexpr std::array<std::int64_t ReportFigures::*, 7> days = {
        &ReportFigures::day0, &ReportFigures::day1, &ReportFigures::day2, &ReportFigures::day3,
        &ReportFigures::day4, &ReportFigures::day5, &ReportFigures::day6};
    static constexpr auto columns = std::tuple{
        col("total", &ReportFigures::total), col("today", &ReportFigures::today), col("day0", &ReportFigures::day0),
        col("day1", &ReportFigures::day1),   col("day2", &ReportFigures::day2),   col("day3", &ReportFigures::day3),
        col("day4", &ReportFigures::day4),   col("day5", &ReportFigures::day5),   col("day6", &ReportFigures::day6),
    };
};

// All three counts are plain, so a tracking query's single row is always readable.
struct TrackingFigures {
    std::int64_t in_progress = 0;
    std::int64_t completed = 0;
    std::int64_t completed_today = 0;
    static constexpr auto columns = std::tuple{
        col("in_progress", &TrackingFigures::in_progress),
        col("completed", &TrackingFigures::completed),
        col("completed_today", &TrackingFigures::completed_today),
    };
};

// label is plain, so a NULL label keeps its row with label "". This differs from MonthCount,
// AnimalCount and CategoryCount, which drop such rows.
struct InjuryTypeCount {
    std::string label;
    std::int64_t count = 0;
    static constexpr auto columns = std::tuple{
        col("label", &InjuryTypeCount::label),
        col("count", &InjuryTypeCount::count),
    };
};

// A newest emergency report; without a creation time it cannot be shown.
struct RecentCase {
    // case_code is a plain string here, unlike AdminCase's optional, so a NULL code reads as "".
    std::int64_t report_id = 0;
    std::string case_code;
    std::string animal_type;
    std::string injury_type;
    std::string severity_level;
    double location_lat = 0;
    double location_lng = 0;
    std::string location_address;
    std::string status;
    std::string image_url;
    // The only NotNull column. A row whose created_at is NULL is left out of rows and its driver
    // text is appended to skipped, while the other newest cases are still returned.
    json::DateTime created_at;
    std::string volunteer_name;
    static constexpr auto columns = std::tuple{
        col("report_id", &RecentCase::report_id),
        col("case_code", &RecentCase::case_code),
        col("animal_type", &RecentCase::animal_type),
        col("injury_type", &RecentCase::injury_type),
        col("severity_level", &RecentCase::severity_level),
        col("location_lat", &RecentCase::location_lat),
        col("location_lng", &RecentCase::location_lng),
        col("location_address", &RecentCase::location_address),
        col("status", &RecentCase::status),
        col("image_url", &RecentCase::image_url),
        col("created_at", &RecentCase::created_at, NotNull{}),
        col("volunteer_name", &RecentCase::volunteer_name),
    };
};

// One row per animal type. No column is NotNull, so no type's row is dropped.
struct AnimalFigures {
    std::string type;
    std::int64_t total = 0;
    std::int64_t critical = 0;
    std::int64_t normal = 0;
    static constexpr auto columns = std::tuple{
        col("type", &AnimalFigures::type),
        col("total", &AnimalFigures::total),
        col("critical", &AnimalFigures::critical),
        col("normal", &AnimalFigures::normal),
    };
};

// Deceased reports of each of the (at most three) kept animal types.
struct DeceasedOfTypes {
    // counts[i] points at n<i> for i from 0 to 2, so a caller can match each count to the i-th
    // kept type. For example, counts[1] reads n1.
    std::int64_t n0 = 0, n1 = 0, n2 = 0;
    static constexpr std::array<std::int64_t DeceasedOfTypes::*, 3> counts = {
        &DeceasedOfTypes::n0, &DeceasedOfTypes::n1, &DeceasedOfTypes::n2};
    static constexpr auto columns = std::tuple{
        col("n0", &DeceasedOfTypes::n0),
        col("n1", &DeceasedOfTypes::n1),
        col("n2", &DeceasedOfTypes::n2),
    };
};

// ---- fundraising

// A share waiting for review; one without a title, description, owner name or phone, or
// creation time is left out.
struct PendingShare {
    // NotNull{"string"} passes "string" to the driver's NULL text, so a NULL title reads
    // "converting NULL to string is unsupported". created_at carries NotNull{} and gives the
    // shorter "converting NULL is unsupported".
    std::int64_t share_id = 0;
    std::int64_t user_id = 0;
    std::int64_t report_id = 0;
    std::string report_type;
    std::string share_title;
    std::string share_description;
    double fundraising_goal = 0;
    std::string fundraising_bank_account;
    json::DateTime created_at;
    std::string full_name;
    std::string phone;
    std::string animal_type;
    static constexpr auto columns = std::tuple{
        col("share_id", &PendingShare::share_id),
        col("user_id", &PendingShare::user_id),
        col("report_id", &PendingShare::report_id),
        col("report_type", &PendingShare::report_type),
        col("share_title", &PendingShare::share_title, NotNull{"string"}),
        col("share_description", &PendingShare::share_description, NotNull{"string"}),
        col("fundraising_goal", &PendingShare::fundraising_goal),
        col("fundraising_bank_account", &PendingShare::fundraising_bank_account),
        col("created_at", &PendingShare::created_at, NotNull{}),
        col("full_name", &PendingShare::full_name, NotNull{"string"}),
        col("phone", &PendingShare::phone, NotNull{"string"}),
        col("animal_type", &PendingShare::animal_type),
    };
};

// Read with readOne, a missing share leaves row empty with error "". Only ok() separates that from
// a failed statement.
struct ShareOwner {
    std::int64_t user_id = 0;
    static constexpr auto columns = std::tuple{col("user_id", &ShareOwner::user_id)};
};

// The newest share of a report and its approval state.
struct ShareApproval {
    // Only the first row is taken by readOne/selectOne, so "newest" depends on the query's own
    // ordering.
    std::int64_t share_id = 0;
    bool is_fundraising = false;
    bool is_approved = false;
    // NULL resets the optional. Otherwise the value is read as a date-time, so an unapproved share
    // carries no time at all.
    std::optional<json::DateTime> approved_at;
    static constexpr auto columns = std::tuple{
        col("share_id", &ShareApproval::share_id),
        col("is_fundraising", &ShareApproval::is_fundraising),
        col("is_approved", &ShareApproval::is_approved),
        col("approved_at", &ShareApproval::approved_at),
    };
};

// Emergency reports, and those pending or assigned.
struct ReportCounts {
    // Both counts are plain and come from one row.
    std::int64_t total = 0;
    std::int64_t pending = 0;
    static constexpr auto columns = std::tuple{
        col("total", &ReportCounts::total),
        col("pending", &ReportCounts::pending),
    };
};

// Shares open for fundraising, and those of them approved.
struct FundraisingCounts {
    // Same shape as FundraisingFigures, but matched under "total" rather than "open". Each struct
    // fits only a query using its own aliases.
    std::int64_t total = 0;
    std::int64_t approved = 0;
    static constexpr auto columns = std::tuple{
        col("total", &FundraisingCounts::total),
        col("approved", &FundraisingCounts::approved),
    };
};

// One row per setting. readRows keeps every row in result order and does not merge duplicate keys.
struct Setting {
    std::string setting_key;
    std::string setting_value;  // NULL reads as ""
    static constexpr auto columns = std::tuple{
        col("setting_key", &Setting::setting_key),
        col("setting_value", &Setting::setting_value),
    };
};

// ---- performance review

struct VolunteerPerformance {
    // No column is NotNull, so every row of the result reaches rows and unreadable is always "".
    // The two booleans and five figures are all plain members.
    std::int64_t volunteer_id = 0;
    std::int64_t user_id = 0;
    std::string username;
    std::string full_name;
    std::string email;
    std::string phone;
    std::string working_area;
    std::string tier_level;
    bool is_approved = false;
    bool is_online = false;
    std::int64_t completed_missions = 0;
    std::int64_t review_count = 0;
    double avg_rating = 0;
    std::int64_t passed_courses = 0;
    std::int64_t total_courses = 0;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &VolunteerPerformance::volunteer_id),
        col("user_id", &VolunteerPerformance::user_id),
        col("username", &VolunteerPerformance::username),
        col("full_name", &VolunteerPerformance::full_name),
        col("email", &VolunteerPerformance::email),
        col("phone", &VolunteerPerformance::phone),
        col("working_area", &VolunteerPerformance::working_area),
        col("tier_level", &VolunteerPerformance::tier_level),
        col("is_approved", &VolunteerPerformance::is_approved),
        col("is_online", &VolunteerPerformance::is_online),
        col("completed_missions", &VolunteerPerformance::completed_missions),
        col("review_count", &VolunteerPerformance::review_count),
        col("avg_rating", &VolunteerPerformance::avg_rating),
        col("passed_courses", &VolunteerPerformance::passed_courses),
        col("total_courses", &VolunteerPerformance::total_courses),
    };
};

// A single double; the query must alias the average as "average_rating".
struct AverageRating {
    double average_rating = 0;
    static constexpr auto columns = std::tuple{col("average_rating", &AverageRating::average_rating)};
};

// ---- report page

// Reports of one final status; a NULL status is not counted.
struct FinalStatusCount {
    // A NULL final_status sends its row to skipped. Callers that use only rows get counts for
    // named statuses alone.
    std::string final_status;
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{
        col("final_status", &FinalStatusCount::final_status, NotNull{"string"}),
        col("n", &FinalStatusCount::n),
    };
};

// Three plain counts from one row.
struct PeopleCounts {
    std::int64_t volunteers = 0;
    std::int64_t online = 0;
    std::int64_t users = 0;
    static constexpr auto columns = std::tuple{
        col("volunteers", &PeopleCounts::volunteers),
        col("online", &PeopleCounts::online),
        col("users", &PeopleCounts::users),
    };
};

// A double, unlike Total's int64, though both match a column aliased "total". The member type, not
// the alias, decides how the value is read.
struct ApprovedGoals {
    double total = 0;
    static constexpr auto columns = std::tuple{col("total", &ApprovedGoals::total)};
};

// The labelled series: one label and its count n; a NULL label is left out.
struct MonthCount {
    // month is read as text, and a NULL month is left out as the existing comment says.
    std::string month;
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{
        col("month", &MonthCount::month, NotNull{"string"}),
        col("n", &MonthCount::n),
    };
};

// A NULL animal_type skips its row, and the driver text mentions "string".
struct AnimalCount {
    std::string animal_type;
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{
        col("animal_type", &AnimalCount::animal_type, NotNull{"string"}),
        col("n", &AnimalCount::n),
    };
};

// A NULL injury_type skips its row, in the same way.
struct CategoryCount {
    std::string injury_type;
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{
        col("injury_type", &CategoryCount::injury_type, NotNull{"string"}),
        col("n", &CategoryCount::n),
    };
};

// Unlike the other labelled series, severity is plain, so a NULL severity keeps its row with "".
struct SeverityCount {
    std::string severity;  // the stored bytes
    std::int64_t n = 0;
    static constexpr auto columns = std::tuple{
        col("severity", &SeverityCount::severity),
        col("n", &SeverityCount::n),
    };
};

// A volunteer of the top five; one whose account lacks a name, username or phone is left out.
struct TopVolunteer {
    // When several of the three NotNull columns are NULL in one row, unreadable names the one
    // earliest in the select list. skipped still holds one entry per dropped row.
    std::int64_t volunteer_id = 0;
    std::string full_name;
    std::string username;
    std::string phone;
    std::string working_area;
    std::int64_t completed_missions = 0;
    double avg_rating = 0;
    std::string tier_level;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &TopVolunteer::volunteer_id),
        col("full_name", &TopVolunteer::full_name, NotNull{"string"}),
        col("username", &TopVolunteer::username, NotNull{"string"}),
        col("phone", &TopVolunteer::phone, NotNull{"string"}),
        col("working_area", &TopVolunteer::working_area),
        col("completed_missions", &TopVolunteer::completed_missions),
        col("avg_rating", &TopVolunteer::avg_rating),
        col("tier_level", &TopVolunteer::tier_level),
    };
};

// ---- users

// An account in the list; one missing its username, name, e-mail, phone or creation time is
// left out. created_at is the database's wall-clock text, "YYYY-MM-DD HH:MM:SS".
struct AdminUser {
    // created_at is a std::string rather than json::DateTime, so the database text passes through
    // unparsed. role, is_verified and profile_image are plain and never drop a row.
    std::int64_t user_id = 0;
    std::string username;
    std::string full_name;
    std::string email;
    std::string phone;
    std::string role;
    bool is_verified = false;
    std::string profile_image;
    std::string created_at;
    static constexpr auto columns = std::tuple{
        col("user_id", &AdminUser::user_id),
        col("username", &AdminUser::username, NotNull{"string"}),
        col("full_name", &AdminUser::full_name, NotNull{"string"}),
        col("email", &AdminUser::email, NotNull{"string"}),
        col("phone", &AdminUser::phone, NotNull{"string"}),
        col("role", &AdminUser::role),
        col("is_verified", &AdminUser::is_verified),
        col("profile_image", &AdminUser::profile_image),
        col("created_at", &AdminUser::created_at, NotNull{"string"}),
    };
};

// One of a user's emergency reports; one without a case code, animal type or creation time
// is left out. created_at as in AdminUser.
struct UserReport {
    // Three NotNull columns: case_code, animal_type and created_at. The location, province, status
    // and description columns are plain.
    std::int64_t report_id = 0;
    std::string case_code;
    std::string animal_type;
    std::string injury_description;
    std::string location_address;
    std::string province;
    std::string status;
    std::string created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &UserReport::report_id),
        col("case_code", &UserReport::case_code, NotNull{"string"}),
        col("animal_type", &UserReport::animal_type, NotNull{"string"}),
        col("injury_description", &UserReport::injury_description),
        col("location_address", &UserReport::location_address),
        col("province", &UserReport::province),
        col("status", &UserReport::status),
        col("created_at", &UserReport::created_at, NotNull{"string"}),
    };
};

}  // namespace pawlert::store::administration
