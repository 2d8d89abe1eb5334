// Hospital reviews: one review per user and hospital (a second submission replaces the
// first), the hospital's stored rating recomputed with every submission, the newest
// reviews of a hospital and its rating summary with a per-star breakdown.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/sql.hpp"
#include "handlers/hospitals/hospitals.hpp"
#include "routes/route.hpp"
#include "store/rows_hospitals.hpp"

namespace pawlert {
namespace {

// Locks the hospital's row for the rest of the submission: submissions for one hospital
// run one after another, so each recomputation sees every review committed before it.
constexpr std::string_view kLockHospital = "SELECT hospital_id FROM hospitals WHERE hospital_id = ? FOR UPDATE";
// The unique key on (hospital_id, user_id) turns a second review into a replacement that
// keeps the first review's created_at.
constexpr std::string_view kUpsertReview =
    "INSERT INTO hospital_reviews (hospital_id, user_id, rating, comment, created_at) VALUES (?, ?, ?, ?, NOW())"
    " ON DUPLICATE KEY UPDATE rating = VALUES(rating), comment = VALUES(comment), updated_at = NOW()";
constexpr std::string_view kRecalcRating =
    "UPDATE hospitals h SET h.rating = COALESCE("
    "(SELECT AVG(hr.rating) FROM hospital_reviews hr WHERE hr.hospital_id = h.hospital_id), 0)"
    " WHERE h.hospital_id = ?";
constexpr std::string_view kSelectAverageCount =
    "SELECT COALESCE(AVG(rating), 0) AS average, COUNT(*) AS total FROM hospital_reviews WHERE hospital_id = ?";
constexpr std::string_view kSelectAverage =
    "SELECT COALESCE(AVG(rating), 0) AS average FROM hospital_reviews WHERE hospital_id = ?";
// Newest first; reviews of the same second by id, newest first too.
constexpr std::string_view kSelectReviews =
    "SELECT hr.review_id, hr.user_id, hr.rating, COALESCE(hr.comment, '') AS comment, hr.created_at,"
    " COALESCE(u.full_name, 'ผู้ใช้') AS user_name, COALESCE(u.profile_image, '') AS user_image"
    " FROM hospital_reviews hr LEFT JOIN users u ON u.user_id = hr.user_id"
    " WHERE hr.hospital_id = ? ORDER BY hr.created_at DESC, hr.review_id DESC LIMIT 50";
constexpr std::string_view kSelectSummary =
    "SELECT COALESCE(AVG(rating), 0) AS average, COUNT(*) AS total,"
    " COALESCE(SUM(rating = 5), 0) AS star5, COALESCE(SUM(rating = 4), 0) AS star4,"
    " COALESCE(SUM(rating = 3), 0) AS star3, COALESCE(SUM(rating = 2), 0) AS star2,"
    " COALESCE(SUM(rating = 1), 0) AS star1"
    " FROM hospital_reviews WHERE hospital_id = ?";

constexpr std::string_view kNoHospitalId = "ไม่พบ hospital_id";

struct HospitalReviewRequest {
    std::int64_t HospitalID = 0;
    std::int64_t Rating = 0;
    std::string Comment;  // stored as sent
    static constexpr std::string_view jsonName = "HospitalReviewRequest";
    json::Fields jsonFields() { return {{"hospital_id", &HospitalID}, {"rating", &Rating}, {"comment", &Comment}}; }
};

// Average and number of a hospital's reviews; zeros when the read fails.
struct RatingFigures {
    double average = 0;
    std::int64_t total = 0;
};

// The end of one submission: status 200 with the figures, 404 for an unknown hospital, or
// 500 with the error text (a failed recomputation of the rating says so in recalcError).
struct Submission {
    int status = 200;
    std::string error;
    std::string recalcError;
    RatingFigures figures;
};

// The review, the stored rating and the figures of the reply in one transaction, with the
// hospital's row locked first: concurrent reviews of one hospital never leave a stored
// rating that misses one of them.
core::Task<Submission> saveReview(sql::Tx& tx, const HospitalReviewRequest& req, std::int64_t userId) {
    Submission out;
    auto fail = [&out](int status, std::string error) {
        out.status = status;
        out.error = std::move(error);
        return out;
    };
    // A failed read counts as no hospital.
    sql::Result hospital = co_await tx.execute(kLockHospital, req.HospitalID);
    if (!hospital || hospital.empty()) co_return fail(404, {});
    sql::Result saved = co_await tx.execute(kUpsertReview, req.HospitalID, userId, req.Rating, req.Comment);
    if (!saved) co_return fail(500, saved.error);
    // Sets the stored rating to the average of all the hospital's reviews (0 without reviews).
    sql::Result recalc = co_await tx.execute(kRecalcRating, req.HospitalID);
    if (!recalc) {
        out.recalcError = recalc.error;
        co_return fail(500, recalc.error);
    }
    auto read = co_await store::selectOne<store::HospitalRatingRow>(tx, kSelectAverageCount, req.HospitalID);
    if (read.row) out.figures = {read.row->average, read.row->total};
    std::string err = co_await tx.commit();
    if (!err.empty()) co_return fail(500, err);
    co_return out;
}

// The query hospital_id: a decimal integer of at least 1. Returns false after answering.
bool readHospitalId(Context& ctx, std::int64_t& id) {
    if (!parseInt(ctx.req.query("hospital_id"), id).empty() || id < 1) {
        ctx.fail(400, kNoHospitalId);
        return false;
    }
    return true;
}

}  // namespace

core::Task<void> SubmitHospitalReview(Context& ctx) {
    HospitalReviewRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    if (req.HospitalID < 1 || req.Rating < 1 || req.Rating > 5)
        co_return ctx.fail(400, "hospital_id หรือ rating ไม่ถูกต้อง");

    Submission done = co_await ctx.store().transact([&](sql::Tx& tx) { return saveReview(tx, req, ctx.userId); });
    if (!done.recalcError.empty()) log::out("⚠️ recalcHospitalRating ERROR: " + done.recalcError);
    if (done.status == 404) co_return ctx.fail(404, "ไม่พบโรงพยาบาล");
    if (done.status != 200) co_return ctx.fail(500, done.error);
    RatingFigures figures = done.figures;

    log::out(fmt::format("⭐ USER {} รีวิว รพ.{} = {} ดาว", ctx.userId, req.HospitalID, req.Rating));
    ctx.reply(json::Map{
        {"hospital_id", req.HospitalID},
        {"message", "ขอบคุณสำหรับการรีวิว"},
        {"new_rating", figures.average},
        {"review_count", figures.total},
        {"success", true},
    });
}

core::Task<void> GetHospitalReviews(Context& ctx) {
    std::int64_t hospitalId = 0;
    if (!readHospitalId(ctx, hospitalId)) co_return;
    auto res = co_await ctx.store().select<store::HospitalReviewRow>(kSelectReviews, hospitalId);
    if (!res.ok()) co_return ctx.fail(500, res.error);

    // A review without a date is not listed (see HospitalReviewRow).
    json::Array reviews;
    reviews.reserve(res.size());
    for (const store::HospitalReviewRow& r : res) {
        reviews.emplace_back(json::Map{
            {"comment", r.comment},
            {"created_at", json::dateTimeText(r.created_at)},
            {"rating", r.rating},
            {"review_id", r.review_id},
            {"user_id", r.user_id},
            {"user_image", r.user_image},
            {"user_name", r.user_name},
        });
    }

    auto avg = co_await ctx.store().selectOne<store::HospitalAverageRow>(kSelectAverage, hospitalId);
    double average = avg.row ? avg.row->average : 0;

    std::size_t count = reviews.size();
    ctx.reply(json::Map{
        {"average", average},
        {"count", count},
        {"hospital_id", hospitalId},
        {"reviews", std::move(reviews)},
        {"success", true},
    });
}

core::Task<void> GetHospitalRatingSummary(Context& ctx) {
    std::int64_t hospitalId = 0;
    if (!readHospitalId(ctx, hospitalId)) co_return;

    // One read for the average, the total and the five star counts; a failed read is zeros.
    auto read = co_await ctx.store().selectOne<store::HospitalRatingSummaryRow>(kSelectSummary, hospitalId);
    store::HospitalRatingSummaryRow s = read.row.value_or(store::HospitalRatingSummaryRow{});
    const std::int64_t stars[] = {s.star5, s.star4, s.star3, s.star2, s.star1};
    json::Array breakdown;
    for (int i = 0; i < 5; ++i) breakdown.emplace_back(json::Record{{"star", 5 - i}, {"count", stars[i]}});

    ctx.reply(json::Map{
        {"average", s.average},
        {"breakdown", std::move(breakdown)},
        {"hospital_id", hospitalId},
        {"success", true},
        {"total", s.total},
    });
}

}  // namespace pawlert
