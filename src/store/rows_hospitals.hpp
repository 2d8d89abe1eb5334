#pragma once
// The rows the hospitals area reads: the directory, a hospital's reviews and its rating
// figures (see store/rows.hpp).
#include <cstdint>
#include <string>
#include <tuple>

#include "core/json_value.hpp"
#include "store/rows.hpp"

namespace pawlert::store {

// A directory line. A hospital missing a value the directory shows (name, address, phone,
// position) is left out. The flags are integers: any non-zero value reads as true, NULL as
// false.
struct HospitalRow {
    std::int64_t hospital_id = 0;
    std::string name;
    std::string address;
    std::string phone;
    double latitude = 0;
    double longitude = 0;
    bool is_24_hours = false;
    bool is_partner = false;
    double rating = 0;
    std::int64_t review_count = 0;
    static constexpr auto columns = std::tuple{
        col("hospital_id", &HospitalRow::hospital_id),
        col("name", &HospitalRow::name, NotNull{}),
        col("address", &HospitalRow::address, NotNull{}),
        col("phone", &HospitalRow::phone, NotNull{}),
        col("latitude", &HospitalRow::latitude, NotNull{}),
        col("longitude", &HospitalRow::longitude, NotNull{}),
        col("is_24_hours", &HospitalRow::is_24_hours),
        col("is_partner", &HospitalRow::is_partner),
        col("rating", &HospitalRow::rating),
        col("review_count", &HospitalRow::review_count),
    };
};

// One review with its author's name and picture; a review without a date is left out.
struct HospitalReviewRow {
    std::int64_t review_id = 0;
    std::int64_t user_id = 0;
    std::int64_t rating = 0;
    std::string comment;
    json::DateTime created_at;
    std::string user_name;
    std::string user_image;
    static constexpr auto columns = std::tuple{
        col("review_id", &HospitalReviewRow::review_id),
        col("user_id", &HospitalReviewRow::user_id),
        col("rating", &HospitalReviewRow::rating),
        col("comment", &HospitalReviewRow::comment),
        col("created_at", &HospitalReviewRow::created_at, NotNull{}),
        col("user_name", &HospitalReviewRow::user_name),
        col("user_image", &HospitalReviewRow::user_image),
    };
};

// The average of a hospital's reviews (0 without reviews).
struct HospitalAverageRow {
    double average = 0;
    static constexpr auto columns = std::tuple{col("average", &HospitalAverageRow::average)};
};

// The average and the number of a hospital's reviews.
struct HospitalRatingRow {
    double average = 0;
    std::int64_t total = 0;
    static constexpr auto columns = std::tuple{
        col("average", &HospitalRatingRow::average),
        col("total", &HospitalRatingRow::total),
    };
};

// The rating summary: average, number of reviews and the number of reviews of each star.
struct HospitalRatingSummaryRow {
    double average = 0;
    std::int64_t total = 0;
    std::int64_t star5 = 0;
    std::int64_t star4 = 0;
    std::int64_t star3 = 0;
    std::int64_t star2 = 0;
    std::int64_t star1 = 0;
    static constexpr auto columns = std::tuple{
        col("average", &HospitalRatingSummaryRow::average),
        col("total", &HospitalRatingSummaryRow::total),
        col("star5", &HospitalRatingSummaryRow::star5),
        col("star4", &HospitalRatingSummaryRow::star4),
        col("star3", &HospitalRatingSummaryRow::star3),
        col("star2", &HospitalRatingSummaryRow::star2),
        col("star1", &HospitalRatingSummaryRow::star1),
    };
};

}  // namespace pawlert::store
