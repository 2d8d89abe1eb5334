// Fundraising review (pending list, approval, rejection, counters, the public approval
// check) and the foundation's donation account.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"
#include "store/cases.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

// The body of an approval or a rejection, read as a plain JSON object: member names are
// exact, and the lenient fields hold a member only when it has the right JSON kind, so that
// a share id sent as text (or as "SHARE_ID") is answered as a missing one.
struct FundraisingDecision {
    std::optional<double> share_id;
    std::optional<double> admin_id;
    std::optional<std::string> reason;
    static constexpr std::string_view jsonName = "FundraisingDecision";
    json::Fields jsonFields() { return {{"share_id", &share_id}, {"admin_id", &admin_id}, {"reason", &reason}}; }
};

constexpr std::string_view kDefaultRejectReason = "ไม่ผ่านเงื่อนไขการระดมทุน";

constexpr std::string_view kSelectPending =
    "SELECT s.share_id, s.user_id, s.report_id, s.report_type, s.share_title, s.share_description,"
    " s.fundraising_goal, s.fundraising_bank_account, s.created_at, u.full_name, u.phone,"
    " CASE WHEN s.report_type = 'emergency' THEN e.animal_type ELSE d.animal_type END AS animal_type"
    " FROM shared_cases s JOIN users u ON u.user_id = s.user_id"
    " LEFT JOIN emergency_reports e ON s.report_type = 'emergency' AND e.report_id = s.report_id"
    " LEFT JOIN deceased_reports d ON s.report_type <> 'emergency' AND d.report_id = s.report_id"
    " WHERE s.is_fundraising = TRUE AND s.is_approved = FALSE"
    " ORDER BY s.created_at DESC, s.share_id DESC";
// Locks the share until its decision and notification are committed together.
constexpr std::string_view kSelectShareOwner = "SELECT user_id FROM shared_cases WHERE share_id = ? FOR UPDATE";
constexpr std::string_view kApprove =
    "UPDATE shared_cases SET is_approved = TRUE, approved_by = ?, approved_at = NOW() WHERE share_id = ?";
constexpr std::string_view kReject = "UPDATE shared_cases SET is_fundraising = FALSE WHERE share_id = ?";
constexpr std::string_view kSelectLatestShare =
    "SELECT share_id, is_fundraising, is_approved, approved_at FROM shared_cases"
    " WHERE report_id = ? AND report_type = ? ORDER BY created_at DESC, share_id DESC LIMIT 1";
constexpr std::string_view kCountUsers = "SELECT COUNT(*) AS n FROM users";
constexpr std::string_view kCountVolunteers = "SELECT COUNT(*) AS n FROM volunteers";
constexpr std::string_view kCountReports =
    "SELECT COUNT(*) AS total, COUNT(CASE WHEN status IN ('pending', 'assigned') THEN 1 END) AS pending"
    " FROM emergency_reports";
constexpr std::string_view kCountFundraising =
    "SELECT COUNT(*) AS total, COUNT(CASE WHEN is_approved = TRUE THEN 1 END) AS approved"
    " FROM shared_cases WHERE is_fundraising = TRUE";
constexpr std::string_view kSelectSettings =
    "SELECT setting_key, setting_value FROM system_settings"
    " WHERE setting_key IN ('bank_name', 'bank_account', 'account_holder', 'qr_code_url')";

// A JSON number as an id: truncated toward zero; nothing when absent, not a number, or
// beyond the 64-bit range (converting such a value is undefined).
std::optional<std::int64_t> wholeId(const std::optional<double>& n) {
    if (!n) return std::nullopt;
    double whole = std::trunc(*n);
    if (!(whole >= -0x1p63 && whole < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// One decision on a share: reads its owner (locking the row), runs the update (its
// parameters, then the share id) and writes the owner's notification in one transaction,
// then replies with the message. A share that does not exist is answered 404 with nothing
// written; one that exists is decided whether or not the update changes its row.
core::Task<void> decide(Context& ctx, std::int64_t shareId, std::string_view failurePrefix, std::string_view update,
                        std::vector<sql::Param> params, Notification note, std::string_view replyMessage) {
    params.emplace_back(shareId);
    struct Outcome {
        int status = 200;
        std::string error;
    };
    Outcome done = co_await ctx.store().transact([&](sql::Tx& tx) -> core::Task<Outcome> {
        auto owner = co_await store::selectOne<ShareOwner>(tx, kSelectShareOwner, shareId);
        if (!owner.ok()) co_return Outcome{500, owner.error};
        if (!owner.row) co_return Outcome{404, {}};
        sql::Result changed = co_await tx.exec(update, params);
        if (!changed) co_return Outcome{500, changed.error};
        Notification n = note;
        n.userId = owner.row->user_id;
        n.referenceId = shareId;
        // Its outcome is ignored: a lost notice does not undo the decision.
        std::string noticeError = co_await insertNotification(tx, n);
        (void)noticeError;
        std::string err = co_await tx.commit();
        if (!err.empty()) co_return Outcome{500, err};
        co_return Outcome{};
    });
    if (done.status == 404) co_return ctx.failJson(404, "Share not found");
    if (done.status != 200) co_return ctx.fail(500, std::string(failurePrefix) + done.error);
    ctx.reply(json::Map{{"message", replyMessage}, {"share_id", shareId}});
}

}  // namespace

core::Task<void> GetPendingFundraising(Context& ctx) {
    // Rows without a title, description, name or phone are left out.
    auto res = co_await ctx.store().select<PendingShare>(kSelectPending);
    if (!res.ok()) co_return ctx.fail(500, "Failed to get pending cases: " + res.error);

    json::Array list;
    for (const PendingShare& p : res) {
        list.emplace_back(json::Map{{"animal_type", p.animal_type},
                                    {"bank_account", p.fundraising_bank_account},
                                    {"created_at", p.created_at},
                                    {"fundraising_goal", p.fundraising_goal},
                                    {"report_id", p.report_id},
                                    {"report_type", p.report_type},
                                    {"share_description", p.share_description},
                                    {"share_id", p.share_id},
                                    {"share_title", p.share_title},
                                    {"user_id", p.user_id},
                                    {"user_name", p.full_name},
                                    {"user_phone", p.phone}});
    }
    if (list.empty()) co_return ctx.reply(json::null);
    ctx.reply(list);
}

core::Task<void> ApproveFundraising(Context& ctx) {
    FundraisingDecision req;
    if (std::string err = json::decodeInto(ctx.req.body.text(), req, json::Names::Exact); !err.empty())
        co_return ctx.fail(400, "Invalid JSON: " + err);
    std::optional<std::int64_t> shareId = wholeId(req.share_id);
    if (!shareId) co_return ctx.fail(400, "Missing share_id");
    std::optional<std::int64_t> adminId = wholeId(req.admin_id);
    if (!adminId) co_return ctx.fail(400, "Missing admin_id");
    if (const bool holds = !co_await ctx.identifyId(*adminId); holds) co_return;

    std::vector<sql::Param> params{ctx.userId};
    Notification note{.title = "✅ เคสของคุณได้รับการอนุมัติแล้ว!",
                      .message = "เคสของคุณได้รับการอนุมัติให้ระดมทุนได้แล้ว คุณสามารถแชร์เคสนี้เพื่อรับบริจาคได้เลย!",
                      .type = "fundraising"};
    co_await decide(ctx, *shareId, "Failed to approve: ", kApprove, std::move(params), note, "✅ อนุมัติเคสสำเร็จ!");
}

core::Task<void> RejectFundraising(Context& ctx) {
    FundraisingDecision req;
    if (std::string err = json::decodeInto(ctx.req.body.text(), req, json::Names::Exact); !err.empty())
        co_return ctx.fail(400, "Invalid JSON: " + err);
    std::optional<std::int64_t> shareId = wholeId(req.share_id);
    if (!shareId) co_return ctx.fail(400, "Missing share_id");
    std::string_view reason = req.reason && !req.reason->empty() ? std::string_view(*req.reason) : kDefaultRejectReason;

    std::string message = "เคสของคุณไม่ได้รับอนุมัติให้ระดมทุน เหตุผล: " + std::string(reason);
    std::vector<sql::Param> params;
    Notification note{.title = "❌ เคสของคุณถูกปฏิเสธ", .message = message, .type = "system"};
    co_await decide(ctx, *shareId, "Failed to reject: ", kReject, std::move(params), note, "✅ ปฏิเสธเคสสำเร็จ!");
}

core::Task<void> GetAdminStats(Context& ctx) {
    store::Store& store = ctx.store();
    auto users = co_await figures<store::CountRow>(store, kCountUsers);
    auto volunteers = co_await figures<store::CountRow>(store, kCountVolunteers);
    auto reports = co_await figures<ReportCounts>(store, kCountReports);
    auto fundraising = co_await figures<FundraisingCounts>(store, kCountFundraising);
    std::int64_t total = fundraising.total, approved = fundraising.approved;
    ctx.reply(json::Map{{"approved_fundraising", approved},
                        {"pending_fundraising", total - approved},
                        {"pending_reports", reports.pending},
                        {"total_fundraising", total},
                        {"total_reports", reports.total},
                        {"total_users", users.n},
                        {"total_volunteers", volunteers.n}});
}

core::Task<void> CheckFundraisingApproval(Context& ctx) {
    std::string reportId = ctx.req.query("report_id");
    if (reportId.empty()) co_return ctx.fail(400, "Missing report_id");
    std::string type = ctx.req.query("type");
    if (type.empty()) type = "emergency";

    // Both bound as text, as sent.
    auto res = co_await ctx.store().selectOne<ShareApproval>(kSelectLatestShare, reportId, type);
    if (!res.ok()) co_return ctx.fail(500, "Database error: " + res.error);
    const std::optional<ShareApproval>& share = res.row;
    if (!share)
        co_return ctx.reply(json::Map{
            {"is_approved", false}, {"is_fundraising", false}, {"message", "ไม่พบข้อมูล"}, {"share_id", json::null}});

    ctx.reply(json::Map{{"approved_at", share->approved_at ? dateTimeText(*share->approved_at) : ""},
                        {"is_approved", share->is_approved},
                        {"is_fundraising", share->is_fundraising},
                        {"share_id", share->share_id}});
}

core::Task<void> GetSystemBankAccount(Context& ctx) {
    // Every read runs the table's seeding statements again: a default setting deleted since
    // is back, and stored values are never overwritten.
    std::string seedError = co_await ctx.store().seed(store::table::kSystemSettings);
    (void)seedError;
    auto res = co_await ctx.store().select<Setting>(kSelectSettings);
    if (!res.ok()) co_return ctx.fail(500, "Failed to get settings: " + res.error);

    std::string bankName, bankAccount, accountHolder, qrCodeUrl;
    for (const Setting& setting : res) {
        const std::string& key = setting.setting_key;
        const std::string& value = setting.setting_value;
        if (key == "bank_name")
            bankName = value;
        else if (key == "bank_account")
            bankAccount = value;
        else if (key == "account_holder")
            accountHolder = value;
        else if (key == "qr_code_url")
            qrCodeUrl = value;
    }
    // Without a bank name the seeded account is shown as a whole.
    if (bankName.empty()) {
        bankName = "ธนาคารกรุงไทย";
        bankAccount = "123-4-56789-0";
        accountHolder = "มูลนิธิ Pawlert";
    }
    ctx.reply(json::Map{{"account_holder", accountHolder},
                        {"bank_account", bankAccount},
                        {"bank_name", bankName},
                        {"qr_code_url", qrCodeUrl}});
}

}  // namespace pawlert
