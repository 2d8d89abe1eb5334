// The conversations about a case between its reporter and its volunteer (/api/chat/send,
// /api/chat/messages, /api/chat/read, /api/chat/summary, /api/report/reporter).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "handlers/conversations/conversations.hpp"
#include "routes/route.hpp"
#include "store/participants.hpp"
#include "store/rows_conversations.hpp"

namespace pawlert {

namespace {

constexpr std::string_view kBadBody = "ข้อมูลไม่ถูกต้อง";
constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kNoReportId = "ไม่พบ report_id";

// A report kind as the conversations store it: the client's text, "emergency" when empty.
std::string reportKind(std::string_view sent) { return sent.empty() ? std::string("emergency") : std::string(sent); }

struct SendChatMessageRequest {
    std::int64_t ReportID = 0;
    std::string ReportType;
    std::int64_t ReceiverID = 0;
    std::string Message;

    static constexpr std::string_view jsonName = "SendChatMessageRequest";
    json::Fields jsonFields() {
        return {{"report_id", &ReportID},
                {"report_type", &ReportType},
                {"receiver_id", &ReceiverID},
                {"message", &Message}};
    }
};

constexpr std::string_view kSelectEmergencyReporter = "SELECT user_id FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedReporter = "SELECT user_id FROM deceased_reports WHERE report_id = ?";
constexpr std::string_view kInsertMessage =
    "INSERT INTO chat_messages (report_id, report_type, sender_id, sender_role, receiver_id, message, created_at)"
    " VALUES (?, ?, ?, ?, ?, ?, NOW())";

}  // namespace

core::Task<void> SendChatMessage(Context& ctx) {
    RoleResult role = co_await ctx.identity().getUserRole(ctx.userId);
    std::string senderRole = role.ok() ? role.role : "user";

    SendChatMessageRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, kBadBody);
    std::string message(trimSpace(req.Message));
    if (req.ReportID <= 0 || message.empty()) co_return ctx.fail(400, "ข้อมูลไม่ครบ");
    std::string kind = reportKind(req.ReportType);

    std::int64_t receiver = req.ReceiverID;
    if (receiver < 1) {
        // Unaddressed messages go to the report's reporter.
        std::string_view query = kind == "deceased" ? kSelectDeceasedReporter : kSelectEmergencyReporter;
        store::One<store::ReportUserRow> r = co_await ctx.store().selectOne<store::ReportUserRow>(query, req.ReportID);
        if (r.row) receiver = r.row->user_id;
    }
    if (receiver < 1) co_return ctx.fail(400, "ไม่พบผู้รับข้อความ");
    // Both ends of a message take part in the case; nobody else writes into its conversation.
    const std::int64_t ends[] = {ctx.userId, receiver};
    for (std::int64_t user : ends) {
        store::Participation p = co_await store::caseParticipant(ctx.store(), kind, req.ReportID, user);
        if (!p.ok()) co_return ctx.fail(500, p.error);
        if (!p.participant) co_return ctx.fail(403, kForbidden);
    }

    sql::Result ins =
        co_await ctx.store().execute(kInsertMessage, req.ReportID, kind, ctx.userId, senderRole, receiver, message);
    if (!ins) co_return ctx.fail(500, ins.error);
    ctx.reply(json::Map{{"message", "ส่งข้อความสำเร็จ"}, {"message_id", ins.insertId}, {"success", true}});
}

namespace {

// One conversation as its reader sees it: only messages the reader sent or received, oldest
// first (messages of the same second in the order they were stored), at most 200.
constexpr std::string_view kSelectMessages =
    "SELECT m.message_id, m.sender_id, m.sender_role, m.receiver_id, m.message, m.is_read, m.created_at,"
    " COALESCE(u.full_name, 'ไม่ระบุชื่อ') AS sender_name, COALESCE(u.profile_image, '') AS sender_image"
    " FROM chat_messages m LEFT JOIN users u ON m.sender_id = u.user_id"
    " WHERE m.report_id = ? AND m.report_type = ? AND (m.sender_id = ? OR m.receiver_id = ?)"
    " ORDER BY m.created_at ASC, m.message_id ASC LIMIT 200";
constexpr std::string_view kMarkConversationRead =
    "UPDATE chat_messages SET is_read = TRUE"
    " WHERE report_id = ? AND report_type = ? AND receiver_id = ? AND is_read = FALSE";

}  // namespace

core::Task<void> GetChatMessages(Context& ctx) {
    std::int64_t reportId = 0;
    if (!parseInt(ctx.req.query("report_id"), reportId).empty() || reportId < 1) co_return ctx.fail(400, kNoReportId);
    std::string kind = reportKind(ctx.req.query("report_type"));

    // Rows with a NULL the message cannot hold are left out.
    store::Rows<store::ChatMessageRow> rows =
        co_await ctx.store().select<store::ChatMessageRow>(kSelectMessages, reportId, kind, ctx.userId, ctx.userId);
    if (!rows.ok()) co_return ctx.fail(500, rows.error);
    json::Array messages;
    for (const store::ChatMessageRow& m : rows) {
        messages.push_back(json::Map{
            {"created_at", m.created_at},
            {"is_mine", m.sender_id == ctx.userId},
            {"is_read", m.is_read},
            {"message", m.message},
            {"message_id", m.message_id},
            {"receiver_id", m.receiver_id},
            {"sender_id", m.sender_id},
            {"sender_image", m.sender_image},
            {"sender_name", m.sender_name},
            {"sender_role", m.sender_role},
        });
    }

    sql::Result marked = co_await ctx.store().execute(kMarkConversationRead, reportId, kind, ctx.userId);
    sql::ignore(marked);

    std::size_t count = messages.size();
    ctx.reply(
        json::Map{{"count", count}, {"messages", std::move(messages)}, {"my_user_id", ctx.userId}, {"success", true}});
}

namespace {

// The reader's conversations, newest first. The last message is the newest the reader sent
// or received (the later stored one within a second): messages between others in the same
// case are never shown. The unread count is of the messages addressed to the reader. The
// reader's conversations are found as sender and as receiver separately, each from its own
// index, and joined; the last message and the count are read per conversation once the list
// is made, so no sort carries message texts.
// Parameters: reader (last, sender), reader (last, receiver), reader (unread), reader
// (sender), reader (receiver).
constexpr std::string_view kSelectSummary =
    "SELECT s.report_id, s.report_type, s.last_message_at,"
    " (SELECT l.message FROM chat_messages l WHERE l.report_id = s.report_id AND l.report_type = s.report_type"
    "  AND (l.sender_id = ? OR l.receiver_id = ?)"
    "  ORDER BY l.created_at DESC, l.message_id DESC LIMIT 1) AS last_message,"
    " (SELECT COUNT(*) FROM chat_messages c WHERE c.report_id = s.report_id AND c.report_type = s.report_type"
    "  AND c.receiver_id = ? AND c.is_read = FALSE) AS unread_count"
    " FROM (SELECT g.report_id, g.report_type, MAX(g.last_at) AS last_message_at FROM ("
    "  SELECT report_id, report_type, MAX(created_at) AS last_at FROM chat_messages WHERE sender_id = ?"
    "  GROUP BY report_id, report_type"
    "  UNION ALL"
    "  SELECT report_id, report_type, MAX(created_at) AS last_at FROM chat_messages WHERE receiver_id = ?"
    "  GROUP BY report_id, report_type) g"
    "  GROUP BY g.report_id, g.report_type) s"
    " ORDER BY s.last_message_at DESC";

}  // namespace

core::Task<void> GetChatSummary(Context& ctx) {
    // Conversations with a NULL the summary cannot hold are left out.
    store::Rows<store::ChatSummaryRow> rows = co_await ctx.store().select<store::ChatSummaryRow>(
        kSelectSummary, ctx.userId, ctx.userId, ctx.userId, ctx.userId, ctx.userId);
    if (!rows.ok()) co_return ctx.fail(500, "");
    json::Array chats;
    for (const store::ChatSummaryRow& c : rows) {
        chats.push_back(json::Map{
            {"last_message", c.last_message},
            {"last_message_at", c.last_message_at},
            {"report_id", c.report_id},
            {"report_type", c.report_type},
            {"unread_count", c.unread_count},
        });
    }
    std::size_t count = chats.size();
    ctx.reply(json::Map{{"chats", std::move(chats)}, {"count", count}, {"success", true}});
}

namespace {

struct MarkChatReadRequest {
    std::int64_t ReportID = 0;
    std::int64_t ReceiverID = 0;

    static constexpr std::string_view jsonName = "MarkChatReadRequest";
    json::Fields jsonFields() { return {{"report_id", &ReportID}, {"receiver_id", &ReceiverID}}; }
};

// Both kinds of report: the read marks of an id cover the emergency and the deceased report
// of that id.
constexpr std::string_view kMarkReceivedRead =
    "UPDATE chat_messages SET is_read = TRUE WHERE report_id = ? AND receiver_id = ? AND is_read = FALSE";

}  // namespace

core::Task<void> MarkChatAsRead(Context& ctx) {
    MarkChatReadRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, kBadBody);
    // The receiver is the acting user: only its own received messages are marked.
    if (const bool holds = !co_await ctx.identifyId(req.ReceiverID); holds) co_return;
    sql::Result r = co_await ctx.store().execute(kMarkReceivedRead, req.ReportID, req.ReceiverID);
    if (!r) co_return ctx.fail(500, r.error);
    ctx.reply(json::Map{{"success", true}});
}

namespace {

constexpr std::string_view kSelectEmergencyCase =
    "SELECT user_id, COALESCE(is_anonymous, 0) AS is_anonymous, location_lat, location_lng,"
    " COALESCE(location_address, '') AS location_address FROM emergency_reports WHERE report_id = ?";
constexpr std::string_view kSelectDeceasedCase =
    "SELECT user_id, COALESCE(is_anonymous, 0) AS is_anonymous, location_lat, location_lng,"
    " COALESCE(location_address, '') AS location_address FROM deceased_reports WHERE report_id = ?";
constexpr std::string_view kSelectReporter =
    "SELECT COALESCE(full_name, 'ผู้ใช้') AS full_name, COALESCE(phone, '') AS phone FROM users WHERE user_id = ?";

}  // namespace

core::Task<void> GetReportReporter(Context& ctx) {
    std::int64_t reportId = 0;
    if (!parseInt(ctx.req.query("report_id"), reportId).empty() || reportId < 1) co_return ctx.fail(400, kNoReportId);
    bool deceased = ctx.req.query("report_type") == "deceased";

    std::string_view caseQuery = deceased ? kSelectDeceasedCase : kSelectEmergencyCase;
    store::One<store::ReportedCaseRow> found =
        co_await ctx.store().selectOne<store::ReportedCaseRow>(caseQuery, reportId);
    if (!found.row) co_return ctx.fail(404, "ไม่พบเคสนี้");
    const store::ReportedCaseRow& report = *found.row;
    std::int64_t reporter = report.user_id;
    bool anonymous = report.is_anonymous;
    // The reporter's details are for the people working on the case.
    std::string_view kind = deceased ? "deceased" : "emergency";
    store::Participation p = co_await store::caseParticipant(ctx.store(), kind, reportId, ctx.userId);
    if (!p.ok()) co_return ctx.fail(500, p.error);
    if (!p.participant) co_return ctx.fail(403, kForbidden);

    std::string fullName = "ผู้ไม่ประสงค์ออกนาม", phone;
    if (!anonymous) {
        fullName = "ผู้ใช้";
        store::One<store::ReporterRow> u = co_await ctx.store().selectOne<store::ReporterRow>(kSelectReporter, reporter);
        if (u.row) {
            fullName = u.row->full_name;
            phone = u.row->phone;
        }
    }
    ctx.reply(json::Map{
        {"full_name", fullName},
        {"is_anonymous", anonymous},
        {"latitude", report.location_lat},
        {"location_address", report.location_address},
        {"longitude", report.location_lng},
        {"phone", phone},
        {"success", true},
        {"user_id", reporter},
    });
}

}  // namespace pawlert
