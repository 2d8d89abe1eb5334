/*
 * Holds shared set-up for the hospital tests: route paths, and helpers that write hospital and
 * review rows straight into the database, bypassing the service. A HospitalRow's defaults give a
 * complete insertable row, so tests change only the fields they check. Tests call addHospital
 * first and use its returned id for addReview and storedRating.
 */
#pragma once
// Shared set-up of the hospital tests: directory rows and reviews written directly (both
// are installation tables), and the routes' paths.
#include <cstdint>
#include <optional>
#include <string>

#include "harness.hpp"

namespace apitest {

// Declared inline so that every test file including this header shares one definition of each
// path.
inline const std::string kHospitalsPath = "/api/hospitals";
inline const std::string kAdminHospitalsPath = "/api/admin/hospitals";
inline const std::string kReviewPath = "/api/hospital/review";
inline const std::string kReviewsPath = "/api/hospital/reviews";
inline const std::string kRatingPath = "/api/hospital/rating";

struct HospitalRow {
    std::string name = "โรงพยาบาลสัตว์";
    // Stored as given, so tests control the exact decimal text. nullopt stores NULL.
    std::optional<std::string> rating{};  // stored decimal text, NULL when absent
    // Stored as integers into the is_24_hours and is_partner columns; the defaults are 0.
    std::int64_t is24Hours = 0;
    std::int64_t isPartner = 0;
    std::string address = "ถนนสุขุมวิท";
    std::string phone = "021234567";
    double latitude = 13.7563;
    double longitude = 100.5018;
};

class HospitalTest : public ServiceTest {
protected:
    // Returns the new row's insert id, the id that reviews and storedRating refer to.
    std::int64_t addHospital(const HospitalRow& h = {}) {
        return database()
            .exec(
                "INSERT INTO hospitals (name, address, phone, latitude, longitude, is_24_hours, is_partner, rating)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {h.name, h.address, h.phone, h.latitude, h.longitude, h.is24Hours, h.isPartner, h.rating})
            .insertId;
    }
    // comment defaults to nullopt, which stores NULL. createdAt is stored as given.
    void addReview(std::int64_t hospitalId, std::int64_t userId, int rating, const std::string& createdAt,
                   const std::optional<std::string>& comment = std::nullopt) {
        database().exec(
            "INSERT INTO hospital_reviews (hospital_id, user_id, rating, comment, created_at) VALUES (?, ?, ?, ?, ?)",
            {hospitalId, userId, rating, comment, createdAt});
    }
    // Reads the rating column of one hospital as text.
    std::string storedRating(std::int64_t hospitalId) {
        return database().scalar("SELECT rating FROM hospitals WHERE hospital_id = ?", {hospitalId});
    }
};

}  // namespace apitest
