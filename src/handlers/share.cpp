// Sharing a case to a social platform, optionally with a fundraising request.
#include <fmt/format.h>

#include "core/reply.hpp"
#include "core/settings.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// UserID must be at least 1 and match the caller's token; ReportType and the fundraising fields
// are stored as given.
struct ShareRequest {
    std::int64_t UserID = 0;
    std::int64_t ReportID = 0;
    std::string ReportType;
    std::string Platform;
    bool IsFundraising = false;
    double FundraisingGoal = 0;
    std::string FundraisingBank;
    static constexpr std::string_view jsonName = "ShareRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID},
                {"report_id", &ReportID},
                {"report_type", &ReportType},
                {"platform", &Platform},
                {"is_fundraising", &IsFundraising},
                {"fundraising_goal", &FundraisingGoal},
                {"fundraising_bank_account", &FundraisingBank}};
    }
};

constexpr std::string_view kSelectEmergencyCard =
    "SELECT animal_type, location_address, image_url FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedCard =
    "SELECT animal_type, location_address, image_url FROM deceased_reports WHERE report_id = ?";
// Carries the approval columns so that fundraising review works on the first share.
// utf8mb4 whatever the database's default, since titles carry emoji and Thai text.
constexpr std::string_view kInsertShare =
    "INSERT INTO shared_cases (user_id, report_id, report_type, share_platform, share_url, share_title,"
    " share_description, share_image_url, is_fundraising, fundraising_goal, fundraising_bank_account)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// Flow: method check, decode, authorisation, build the public url, read the case card, insert a
// shared_cases row, reply with the card. The url uses ReportType unchanged, so type "deceased" and
// id 7 give "<site>/case/deceased/7", with the site taken from PUBLIC_SITE_URL or the default.
void ShareCase(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    ShareRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "Invalid request body");
    if (req.UserID < 1 || !verifyClaim(r, req.UserID)) return writeError(w, 401, "Unauthorized");

    std::string url = fmt::format("{}/case/{}/{}", settings::get("PUBLIC_SITE_URL", "https://pawlert.app"),
                                  req.ReportType, req.ReportID);

    // Only "emergency" names an emergency report; every other kind reads the deceased reports.
    sql::Result found =
        DB->execute(req.ReportType == "emergency" ? kSelectEmergencyCard : kSelectDeceasedCard, req.ReportID);
    // A query error and a missing report both answer 404.
    if (!found || found.empty()) return writeError(w, 404, "Case not found");
    const sql::Row& report = found.rows[0];
    // A NULL animal type, location or image also answers 404, since the card needs all three.
    if (report.isNull(0) || report.isNull(1) || report.isNull(2)) return writeError(w, 404, "Case not found");
    std::string animal = report.str(0), location = report.str(1), image = report.str(2);

    std::string title = fmt::format("🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #{}", req.ReportID);
    std::string description = fmt::format("พบ{} ที่ {} กรุณาช่วยเหลือด้วย", animal, location);

    DB->ensure(store::table::kSharedCases);  // a failure shows in the insert
    // Arguments follow the column order of kInsertShare one for one.
    sql::Result ins = DB->execute(kInsertShare, req.UserID, req.ReportID, req.ReportType, req.Platform, url, title,
                                  description, image, req.IsFundraising, req.FundraisingGoal, req.FundraisingBank);
    if (!ins) return writeError(w, 500, "Failed to share case: " + ins.error);

    // The reply has no success key; the url appears both as share_url and inside case_card.
    writeJSON(w,
              json::Map{{"case_card", json::Map{{"animal", animal},
                                                {"description", description},
                                                {"image_url", image},
                                                {"location", location},
                                                {"title", title},
                                                {"url", url}}},
                        {"message", "✅ แชร์เคสสำเร็จ!"},
                        {"share_url", url}},
              200, kJson);
}

}  // namespace pawlert
