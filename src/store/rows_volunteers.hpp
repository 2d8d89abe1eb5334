/*
 * Describes each row the volunteers area's queries return as a plain struct with a compile-time
 * columns tuple, built with col from store/rows.hpp, that pairs each select-list name with the
 * member it fills. Three kinds of member decide what a NULL does. A NotNull column makes the row
 * unreadable. A std::optional member keeps the NULL as an empty value. A plain member reads as its
 * zero value ("", 0, false). Renaming a member leaves the queries alone, but changing a column
 * string changes the name the row expects from its select list.
 */
#pragma once
// The rows the volunteers area reads (see store/rows.hpp): applications and their vetting,
// open cases and reports, history, latest tasks, reviews and training results. A member is
// named as its column; a NotNull column makes its row unreadable (skipped, or the request
// fails, as the handler decides).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "store/rows.hpp"

namespace pawlert::store {

// ---- applications and vetting

// The owner's own record with the figures shown beside it; without a tier, approval,
// application status or availability there is no application to show.
struct VolunteerStatusRow {
    // volunteer_id has no NotNull, so a NULL id reads as 0 and does not reject the record as a
    // missing tier would.
    std::int64_t volunteer_id = 0;
    std::string tier_level;
    // is_approved and application_status are both NotNull, so a record needs both, together with
    // tier_level, before it counts as an application.
    bool is_approved = false;
    std::string application_status;
    std::string rejection_reason;
    // is_online is NotNull as well, so a record whose online state is NULL is treated like one
    // with no application.
    bool is_online = false;
    std::string working_area;
    std::int64_t experience_years = 0;
    bool can_emergency = false;
    bool can_body_retrieval = false;
    // total_missions and avg_rating are plain, so a volunteer without missions or ratings reads 0
    // and 0.0 here rather than being left out.
    std::int64_t total_missions = 0;
    double avg_rating = 0;
    // The name and picture are plain strings, so a NULL reaches the page as "" and cannot be told
    // from an empty value.
    std::string full_name;
    std::string profile_image;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &VolunteerStatusRow::volunteer_id),
        col("tier_level", &VolunteerStatusRow::tier_level, NotNull{}),
        col("is_approved", &VolunteerStatusRow::is_approved, NotNull{}),
        col("application_status", &VolunteerStatusRow::application_status, NotNull{}),
        col("rejection_reason", &VolunteerStatusRow::rejection_reason),
        col("is_online", &VolunteerStatusRow::is_online, NotNull{}),
        col("working_area", &VolunteerStatusRow::working_area),
        col("experience_years", &VolunteerStatusRow::experience_years),
        col("can_emergency", &VolunteerStatusRow::can_emergency),
        col("can_body_retrieval", &VolunteerStatusRow::can_body_retrieval),
        col("total_missions", &VolunteerStatusRow::total_missions),
        col("avg_rating", &VolunteerStatusRow::avg_rating),
        col("full_name", &VolunteerStatusRow::full_name),
        col("profile_image", &VolunteerStatusRow::profile_image),
    };
};

// One application in the administrators' list; a record without created_at fails the list.
struct VolunteerApplicationRow {
    // Every column but created_at is plain, so an application missing its email, phone or ID card
    // picture still lists, with those values as "".
    std::int64_t volunteer_id = 0;
    std::int64_t user_id = 0;
    std::string username;
    std::string full_name;
    std::string email;
    std::string phone;
    std::string id_card_image;
    std::string working_area;
    std::int64_t experience_years = 0;
    std::string experience_detail;
    bool can_emergency = false;
    bool can_body_retrieval = false;
    // The available days and time are carried as the text stored; nothing here splits or checks
    // them.
    std::string available_days;
    std::string available_time;
    std::string tier_level;
    std::string application_status;
    // created_at is a plain json::DateTime, not optional, so there is no empty value to fall back
    // on when it is NULL.
    json::DateTime created_at;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &VolunteerApplicationRow::volunteer_id),
        col("user_id", &VolunteerApplicationRow::user_id),
        col("username", &VolunteerApplicationRow::username),
        col("full_name", &VolunteerApplicationRow::full_name),
        col("email", &VolunteerApplicationRow::email),
        col("phone", &VolunteerApplicationRow::phone),
        col("id_card_image", &VolunteerApplicationRow::id_card_image),
        col("working_area", &VolunteerApplicationRow::working_area),
        col("experience_years", &VolunteerApplicationRow::experience_years),
        col("experience_detail", &VolunteerApplicationRow::experience_detail),
        col("can_emergency", &VolunteerApplicationRow::can_emergency),
        col("can_body_retrieval", &VolunteerApplicationRow::can_body_retrieval),
        col("available_days", &VolunteerApplicationRow::available_days),
        col("available_time", &VolunteerApplicationRow::available_time),
        col("tier_level", &VolunteerApplicationRow::tier_level),
        col("application_status", &VolunteerApplicationRow::application_status),
        col("created_at", &VolunteerApplicationRow::created_at, NotNull{}),
    };
};

// The record an approval decides on.
struct VolunteerDecisionRow {
    // Both columns are NotNull: a record missing its owner or its current status cannot be read,
    // so there is nothing to decide on.
    std::int64_t user_id = 0;
    std::string application_status;
    static constexpr auto columns = std::tuple{
        col("user_id", &VolunteerDecisionRow::user_id, NotNull{}),
        col("application_status", &VolunteerDecisionRow::application_status, NotNull{}),
    };
};

// The account a volunteer record belongs to.
struct VolunteerOwnerRow {
    // NotNull on user_id means a volunteer record with no owner reads as unreadable rather than as
    // account 0.
    std::int64_t user_id = 0;
    static constexpr auto columns = std::tuple{col("user_id", &VolunteerOwnerRow::user_id, NotNull{})};
};

// ---- open cases and reports

// An open emergency case of a province; a NULL anywhere but created_at leaves it out.
struct OpenEmergencyCaseRow {
    // Twelve of the thirteen columns are NotNull, so an open case with no photo, description or
    // province never appears. Dropping a NotNull here would let that row through with "" or 0 in
    // its place.
    std::int64_t report_id = 0;
    std::string case_code;
    std::string animal_type;
    std::string injury_type;
    std::string injury_description;
    std::string severity_level;
    // The position is NotNull, so 0 never stands in for a missing coordinate in this list.
    double location_lat = 0;
    double location_lng = 0;
    std::string location_address;
    std::string province;
    std::string image_url;
    std::string status;
    // created_at is the only optional member, so a case with no date is still shown, with an empty
    // date.
    std::optional<json::DateTime> created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &OpenEmergencyCaseRow::report_id, NotNull{}),
        col("case_code", &OpenEmergencyCaseRow::case_code, NotNull{}),
        col("animal_type", &OpenEmergencyCaseRow::animal_type, NotNull{}),
        col("injury_type", &OpenEmergencyCaseRow::injury_type, NotNull{}),
        col("injury_description", &OpenEmergencyCaseRow::injury_description, NotNull{}),
        col("severity_level", &OpenEmergencyCaseRow::severity_level, NotNull{}),
        col("location_lat", &OpenEmergencyCaseRow::location_lat, NotNull{}),
        col("location_lng", &OpenEmergencyCaseRow::location_lng, NotNull{}),
        col("location_address", &OpenEmergencyCaseRow::location_address, NotNull{}),
        col("province", &OpenEmergencyCaseRow::province, NotNull{}),
        col("image_url", &OpenEmergencyCaseRow::image_url, NotNull{}),
        col("status", &OpenEmergencyCaseRow::status, NotNull{}),
        col("created_at", &OpenEmergencyCaseRow::created_at),
    };
};

// An untaken deceased report for body retrieval; a NULL in any shown column but created_at
// leaves it out.
struct OpenBodyReportRow {
    // notes is NotNull here, so an untaken report whose notes are NULL is left out of this list.
    // This row has no province column, unlike OpenDeceasedReportRow.
    std::int64_t report_id = 0;
    std::string animal_type;
    double location_lat = 0;
    double location_lng = 0;
    std::string location_address;
    std::string image_url;
    // A report with no notes has to store them as "" to be listed, because a NULL notes value
    // removes the row.
    std::string notes;
    std::string status;
    std::optional<json::DateTime> created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &OpenBodyReportRow::report_id, NotNull{}),
        col("animal_type", &OpenBodyReportRow::animal_type, NotNull{}),
        col("location_lat", &OpenBodyReportRow::location_lat, NotNull{}),
        col("location_lng", &OpenBodyReportRow::location_lng, NotNull{}),
        col("location_address", &OpenBodyReportRow::location_address, NotNull{}),
        col("image_url", &OpenBodyReportRow::image_url, NotNull{}),
        col("notes", &OpenBodyReportRow::notes, NotNull{}),
        col("status", &OpenBodyReportRow::status, NotNull{}),
        col("created_at", &OpenBodyReportRow::created_at),
    };
};

// Who holds a deceased report, and its status (without one the report is not found).
struct BodyAssignmentRow {
    // The optional id keeps "held by nobody" (NULL) apart from a real volunteer id, while a NULL
    // status makes the row unreadable.
    std::optional<std::int64_t> assigned_volunteer_id;
    std::string status;
    static constexpr auto columns = std::tuple{
        col("assigned_volunteer_id", &BodyAssignmentRow::assigned_volunteer_id),
        col("status", &BodyAssignmentRow::status, NotNull{}),
    };
};

// An untaken deceased report with its province; one without an animal type is left out.
struct OpenDeceasedReportRow {
    // Only animal_type is NotNull, so every other NULL reads as its zero value and the report is
    // still listed.
    std::int64_t report_id = 0;
    std::string animal_type;
    std::string location_address;
    // A NULL position reads as 0, 0, which is also a real point on the map. Code reading this row
    // cannot tell a missing position from one at that point.
    double location_lat = 0;
    double location_lng = 0;
    std::string image_url;
    std::string notes;
    std::string province;
    std::string status;
    std::optional<json::DateTime> created_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &OpenDeceasedReportRow::report_id),
        col("animal_type", &OpenDeceasedReportRow::animal_type, NotNull{}),
        col("location_address", &OpenDeceasedReportRow::location_address),
        col("location_lat", &OpenDeceasedReportRow::location_lat),
        col("location_lng", &OpenDeceasedReportRow::location_lng),
        col("image_url", &OpenDeceasedReportRow::image_url),
        col("notes", &OpenDeceasedReportRow::notes),
        col("province", &OpenDeceasedReportRow::province),
        col("status", &OpenDeceasedReportRow::status),
        col("created_at", &OpenDeceasedReportRow::created_at),
    };
};

// ---- history and latest tasks

// One case of a volunteer's history, of either kind; one without a status is left out.
struct HistoryCaseRow {
    // Both kinds of case share this row, and report_type tells them apart. Only status is NotNull,
    // so a case with a NULL title or type still appears with "".
    std::int64_t report_id = 0;
    std::string report_type;
    std::optional<std::string> case_code;  // always NULL for a deceased report
    std::string title;
    std::optional<json::DateTime> created_at;
    std::string status;
    // rating is plain, so an unrated case reads 0 and looks the same as one rated 0.
    double rating = 0;
    static constexpr auto columns = std::tuple{
        col("report_id", &HistoryCaseRow::report_id),   col("report_type", &HistoryCaseRow::report_type),
        col("case_code", &HistoryCaseRow::case_code),   col("title", &HistoryCaseRow::title),
        col("created_at", &HistoryCaseRow::created_at), col("status", &HistoryCaseRow::status, NotNull{}),
        col("rating", &HistoryCaseRow::rating),
    };
};

// An average rating (NULL, without ratings, reads as 0).
struct AverageRatingRow {
    double rating = 0;
    static constexpr auto columns = std::tuple{col("rating", &AverageRatingRow::rating)};
};

// A finished case of a volunteer's latest tasks.
struct LatestTaskRow {
    // No column is NotNull, so every returned row is kept. NULL texts read as "", and accepted_at
    // and updated_at stay empty optionals rather than zero dates.
    std::int64_t report_id = 0;
    std::string case_code;
    std::string animal_type;
    std::string injury_type;
    std::string location_address;
    std::string image_url;
    std::string status;
    std::optional<json::DateTime> accepted_at;
    std::optional<json::DateTime> updated_at;
    static constexpr auto columns = std::tuple{
        col("report_id", &LatestTaskRow::report_id),
        col("case_code", &LatestTaskRow::case_code),
        col("animal_type", &LatestTaskRow::animal_type),
        col("injury_type", &LatestTaskRow::injury_type),
        col("location_address", &LatestTaskRow::location_address),
        col("image_url", &LatestTaskRow::image_url),
        col("status", &LatestTaskRow::status),
        col("accepted_at", &LatestTaskRow::accepted_at),
        col("updated_at", &LatestTaskRow::updated_at),
    };
};

// ---- reviews

// What a review needs to know about its case, of either kind.
struct ReviewedCaseRow {
    // All three members are plain. A case whose reporter is NULL reads user_id 0, and a NULL
    // status reads as "".
    std::int64_t user_id = 0;
    std::int64_t volunteer_id = 0;  // 0 while no volunteer has it
    std::string status;
    static constexpr auto columns = std::tuple{
        col("user_id", &ReviewedCaseRow::user_id),
        col("volunteer_id", &ReviewedCaseRow::volunteer_id),
        col("status", &ReviewedCaseRow::status),
    };
};

// A single review id. Without NotNull, a NULL id reads as 0.
struct ReviewIdRow {
    std::int64_t review_id = 0;
    static constexpr auto columns = std::tuple{col("review_id", &ReviewIdRow::review_id)};
};

// A reporter's own review of a case.
struct OwnReviewRow {
    // Only created_at keeps a NULL as an empty value; a NULL rating reads as 0 and a NULL comment
    // as "".
    std::int64_t review_id = 0;
    std::int64_t volunteer_id = 0;
    std::int64_t rating = 0;
    std::string comment;
    std::optional<json::DateTime> created_at;
    static constexpr auto columns = std::tuple{
        col("review_id", &OwnReviewRow::review_id),   col("volunteer_id", &OwnReviewRow::volunteer_id),
        col("rating", &OwnReviewRow::rating),         col("comment", &OwnReviewRow::comment),
        col("created_at", &OwnReviewRow::created_at),
    };
};

// ---- training

// An active course with the volunteer's latest attempt at it (zero values without one).
struct TrainingCourseRow {
    // The course's own columns come first and the latest attempt's follow. All members are plain
    // except the two dates, so a missing attempt is visible only as zero values and empty dates.
    std::int64_t training_id = 0;
    std::string title;
    std::string description;
    std::string content;
    std::string video_url;
    std::int64_t passing_score = 0;
    std::int64_t duration_minutes = 0;
    bool is_active = false;
    // A score of 0 is also a real result, so score alone does not show whether an attempt exists.
    std::int64_t score = 0;
    std::int64_t total_questions = 0;
    bool is_passed = false;
    std::string approval_status;
    std::int64_t attempt_number = 0;
    // completed_at and approved_at are optional, so "not completed" or "not approved" stays an
    // empty value rather than a zero date.
    std::optional<json::DateTime> completed_at;
    std::optional<json::DateTime> approved_at;
    std::int64_t result_id = 0;
    static constexpr auto columns = std::tuple{
        col("training_id", &TrainingCourseRow::training_id),
        col("title", &TrainingCourseRow::title),
        col("description", &TrainingCourseRow::description),
        col("content", &TrainingCourseRow::content),
        col("video_url", &TrainingCourseRow::video_url),
        col("passing_score", &TrainingCourseRow::passing_score),
        col("duration_minutes", &TrainingCourseRow::duration_minutes),
        col("is_active", &TrainingCourseRow::is_active),
        col("score", &TrainingCourseRow::score),
        col("total_questions", &TrainingCourseRow::total_questions),
        col("is_passed", &TrainingCourseRow::is_passed),
        col("approval_status", &TrainingCourseRow::approval_status),
        col("attempt_number", &TrainingCourseRow::attempt_number),
        col("completed_at", &TrainingCourseRow::completed_at),
        col("approved_at", &TrainingCourseRow::approved_at),
        col("result_id", &TrainingCourseRow::result_id),
    };
};

// A volunteer's latest attempt at a course.
struct TrainingAttemptRow {
    // Every member is plain. A NULL approval_status reads as "" and a NULL attempt_number as 0.
    std::int64_t result_id = 0;
    std::string approval_status;
    std::int64_t attempt_number = 0;
    static constexpr auto columns = std::tuple{
        col("result_id", &TrainingAttemptRow::result_id),
        col("approval_status", &TrainingAttemptRow::approval_status),
        col("attempt_number", &TrainingAttemptRow::attempt_number),
    };
};

// A passed result waiting for an administrator.
struct PendingTrainingRow {
    std::int64_t result_id = 0;
    std::int64_t volunteer_id = 0;
    std::int64_t training_id = 0;
    std::string title;
    std::int64_t score = 0;
    std::int64_t total_questions = 0;
    // score_percent is read as the query delivers it. Nothing here computes it from score and
    // total_questions, so the two can be changed without it following.
    double score_percent = 0;
    std::string approval_status;
    // completed_at is optional, so a pending result with no completion date is still listed, with
    // an empty date.
    std::optional<json::DateTime> completed_at;
    static constexpr auto columns = std::tuple{
        col("result_id", &PendingTrainingRow::result_id),
        col("volunteer_id", &PendingTrainingRow::volunteer_id),
        col("training_id", &PendingTrainingRow::training_id),
        col("title", &PendingTrainingRow::title),
        col("score", &PendingTrainingRow::score),
        col("total_questions", &PendingTrainingRow::total_questions),
        col("score_percent", &PendingTrainingRow::score_percent),
        col("approval_status", &PendingTrainingRow::approval_status),
        col("completed_at", &PendingTrainingRow::completed_at),
    };
};

// A single training result id. Without NotNull, a NULL id reads as 0.
struct TrainingResultIdRow {
    std::int64_t result_id = 0;
    static constexpr auto columns = std::tuple{col("result_id", &TrainingResultIdRow::result_id)};
};

}  // namespace pawlert::store
