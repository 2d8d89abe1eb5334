// Sharing a case to a social platform, optionally with a fundraising request.
#include <fmt/format.h>

#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/rows_cases.hpp"

namespace pawlert {
namespace {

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

// The card's values and the report's reporter.
constexpr std::string_view kSelectEmergencyCard =
    "SELECT animal_type, location_address, image_url, user_id FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedCard =
    "SELECT animal_type, location_address, image_url, user_id FROM deceased_reports WHERE report_id = ?";
// The approval columns keep their defaults until an administrator decides.
constexpr std::string_view kInsertShare =
    "INSERT INTO shared_cases (user_id, report_id, report_type, share_platform, share_url, share_title,"
    " share_description, share_image_url, is_fundraising, fundraising_goal, fundraising_bank_account)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

core::Task<void> ShareCase(Context& ctx) {
    ShareRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid request body");
    if (const bool holds = !co_await ctx.identifyId(req.UserID); holds) co_return;

    std::string url = fmt::format("{}/case/{}/{}", ctx.svc.settings.publicSiteUrl, req.ReportType, req.ReportID);

    // Only "emergency" names an emergency report; every other kind reads the deceased reports.
    std::string_view cardQuery = req.ReportType == "emergency" ? kSelectEmergencyCard : kSelectDeceasedCard;
    store::One<store::ShareCardRow> found =
        co_await ctx.store().selectOne<store::ShareCardRow>(cardQuery, req.ReportID);
    if (!found.row) co_return ctx.fail(404, "Case not found");  // none, one without its texts, or a failed read
    const store::ShareCardRow& report = *found.row;
    // Anyone may share a case, but only its reporter may ask for donations to it: a
    // fundraiser names the account that receives them.
    if (req.IsFundraising && report.user_id != ctx.userId) co_return ctx.fail(403, "Forbidden");
    const std::string &animal = report.animal_type, &location = report.location_address, &image = report.image_url;

    std::string title = fmt::format("🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #{}", req.ReportID);
    std::string description = fmt::format("พบ{} ที่ {} กรุณาช่วยเหลือด้วย", animal, location);

    sql::Result ins =
        co_await ctx.store().execute(kInsertShare, ctx.userId, req.ReportID, req.ReportType, req.Platform, url, title,
                                     description, image, req.IsFundraising, req.FundraisingGoal, req.FundraisingBank);
    if (!ins) co_return ctx.fail(500, "Failed to share case: " + ins.error);

    ctx.reply(json::Map{{"case_card", json::Map{{"animal", animal},
                                                {"description", description},
                                                {"image_url", image},
                                                {"location", location},
                                                {"title", title},
                                                {"url", url}}},
                        {"message", "✅ แชร์เคสสำเร็จ!"},
                        {"share_url", url}});
}

}  // namespace pawlert
