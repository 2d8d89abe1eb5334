// The AI first-aid assistant (POST /api/chat) and the conversations about a case between
// its reporter and its volunteer (/api/chat/send, /api/chat/messages, /api/chat/read,
// /api/chat/summary, /api/report/reporter).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "core/settings.hpp"
#include "core/sniff.hpp"
#include "core/static_files.hpp"
#include "handlers/handlers.hpp"
#include "handlers/route.hpp"
#include "outbound/maxplus.hpp"
#include "store/participants.hpp"

namespace pawlert {
namespace {

// ================================================================ the assistant

// Bounds of a question asked with a form: the whole body, and the photo within it. The form
// reader keeps up to kFormMemory of file data in memory and spills the rest. A JSON body is
// held to the route table's body limit before the handler runs.
constexpr std::size_t kFormBodyLimit = 20 * MiB;
constexpr std::size_t kPhotoLimit = 10 * MiB;
constexpr std::size_t kFormMemory = 10 * MiB;

constexpr std::string_view kModel = "claude-sonnet-5";
constexpr int kMaxTokens = 600;
constexpr std::string_view kSystemText =
    "คุณคือ \"Pawlert AI\" ผู้ช่วยด้านการปฐมพยาบาลและดูแลสัตว์เลี้ยงของแอป Pawlert\n\nกฎสำคัญ:\n1. ตอบเป็นภาษาไทยเป็นหลัก\n2. "
    "ให้คำแนะนำเกี่ยวกับสัตว์เลี้ยง\n3. ตอบให้ตรงประเด็น\n4. เน้นการปฐมพยาบาลเบื้องต้น\n5. ห้ามวินิจฉัยโรคแทนสัตวแพทย์\n6. ตอบกระชับประมาณ "
    "3-6 ประโยค";
// Asked when a photo comes without a question.
constexpr std::string_view kPhotoQuestion =
    "ช่วยวิเคราะห์ภาพสัตว์เลี้ยงนี้ และแนะนำการดูแลหรือการปฐมพยาบาลเบื้องต้นที่เหมาะสม โดยไม่วินิจฉัยโรคแทนสัตวแพทย์";

// Answers that replace the assistant's when the exchange fails.
constexpr std::string_view kNoKey = "ไม่พบ MAXPLUS_API_KEY ใน Backend";
constexpr std::string_view kBusy = "MaxPlus AI มีผู้ใช้งานจำนวนมากในขณะนี้ กรุณาลองใหม่อีกครั้งในอีกสักครู่";
constexpr std::string_view kRequestFailed = "สร้าง Request ไปยัง MaxPlus ไม่สำเร็จ";
constexpr std::string_view kSendFailed = "ไม่สามารถเชื่อมต่อ MaxPlus AI ได้";
constexpr std::string_view kReadFailed = "อ่านข้อมูลจาก MaxPlus ไม่สำเร็จ";
constexpr std::string_view kUndecodable = "อ่านคำตอบจาก MaxPlus ไม่สำเร็จ";
constexpr std::string_view kNoContent = "MaxPlus ไม่ได้ส่งคำตอบกลับมา";
constexpr std::string_view kEmptyAnswer = "AI ส่งคำตอบว่างกลับมา";

constexpr std::string_view kBadForm = "ไม่สามารถอ่าน Multipart Form ได้: ";
constexpr std::string_view kBadJson = "Invalid JSON: ";

const std::string kRule38(38, '=');

constexpr std::string_view kInsertChatHistory =
    "INSERT INTO chat_history (user_id, question, answer, created_at) VALUES (?, ?, ?, NOW())";

struct ChatRequest {
    std::int64_t UserID = 0;
    std::string Question;
    std::string Image;      // the photo's bytes; never taken from JSON
    std::string ImageType;  // the photo's media type; never taken from JSON

    static constexpr std::string_view jsonName = "ChatRequest";
    json::Fields jsonFields() { return {{"user_id", &UserID}, {"question", &Question}}; }
};

// The integer at the start of the text: an optional sign and digits; whatever follows them
// is ignored ("12abc" reads 12). False when there is no such number or it overflows.
bool leadingInt(std::string_view s, std::int64_t& out) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.starts_with('+')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end != s.data();
}

// The photo's media type: the part's own header; when that says nothing particular, the
// content's signature; when that is unknown too, the file name's extension.
std::string photoMediaType(const FilePart& photo, std::string_view bytes) {
    std::string type = photo.contentType;
    if (type.empty() || type == kOctetStream) type = sniffMediaType(bytes);
    if (type == kOctetStream)
        if (std::string_view byName = mimeByExtension(photo.filename); !byName.empty()) type = byName;
    return type;
}

// Reads the photo of a form into req. Returns false after answering.
bool readPhoto(Context& ctx, const FilePart& photo, ChatRequest& req) {
    if (photo.size() > kPhotoLimit) {
        ctx.fail(400, std::string(kBadForm) + "the photo is larger than 10 MiB");
        return false;
    }
    req.Image = photo.bytes();
    if (req.Image.size() != photo.size()) {
        ctx.fail(400, "อ่านรูปภาพไม่สำเร็จ: the photo could not be read back whole");
        return false;
    }
    if (req.Image.empty()) {
        ctx.fail(400, "ไฟล์รูปภาพว่าง");
        return false;
    }
    req.ImageType = photoMediaType(photo, req.Image);
    if (!req.ImageType.starts_with("image/")) {
        ctx.fail(400, "ไฟล์ที่ส่งมาไม่ใช่รูปภาพ");
        return false;
    }
    log::processQueued({"IMAGE RECEIVED", "Filename = " + photo.filename, "Size = " + std::to_string(req.Image.size()),
                  "Type = " + req.ImageType});
    return true;
}

// Reads the multipart form. Returns false after answering.
bool readChatForm(Context& ctx, ChatRequest& req) {
    if (ctx.req.body.size() > kFormBodyLimit) {
        ctx.fail(400, std::string(kBadForm) + "the form is larger than 20 MiB");
        return false;
    }
    MultipartForm form;
    if (std::string err = parseMultipart(ctx.req, kFormMemory, form); !err.empty()) {
        ctx.fail(400, std::string(kBadForm) + err);
        return false;
    }

    std::string idText(trimSpace(formValue(ctx.req, form, "user_id")));
    if (idText.empty()) {
        ctx.fail(ctx.route.identity->missing);
        return false;
    }
    if (!leadingInt(idText, req.UserID)) {
        ctx.fail(ctx.route.identity->invalid);
        return false;
    }
    if (!ctx.identifyId(req.UserID)) return false;

    req.Question = trimSpace(formValue(ctx.req, form, "question"));

    if (const FilePart* photo = form.file("image"); photo && !readPhoto(ctx, *photo, req)) return false;
    if (req.Question.empty() && req.Image.empty()) {
        ctx.fail(400, "กรุณาส่ง question หรือ image อย่างน้อยหนึ่งอย่าง");
        return false;
    }
    return true;
}

// Reads the JSON body. Returns false after answering.
bool readChatJson(Context& ctx, ChatRequest& req) {
    if (std::string err = json::decodeInto(ctx.req.body.text(), req); !err.empty()) {
        ctx.fail(400, std::string(kBadJson) + err);
        return false;
    }
    req.Question = trimSpace(req.Question);
    // This form answers every unusable user_id as a missing one.
    if (req.UserID < 1) {
        ctx.fail(ctx.route.identity->missing);
        return false;
    }
    if (!ctx.identifyId(req.UserID, ctx.route.identity->missing)) return false;
    if (req.Question.empty()) {
        ctx.fail(400, "Missing question");
        return false;
    }
    return true;
}

}  // namespace

// The assistant's answer to one question, or the text saying what failed; never an error.
std::string getMaxPlusAnswer(outbound::MaxPlusClient* maxplus, std::string_view question, std::string_view image,
                             std::string_view imageType) {
    std::string key(trimSpace(settings::get("MAXPLUS_API_KEY")));
    if (key.empty()) {
        log::processQueued("MAXPLUS_API_KEY ไม่พบ");
        return std::string(kNoKey);
    }
    if (!maxplus) return std::string(kRequestFailed);
    // A place in the lane comes before the photo is copied: when every place is taken the
    // answer comes at once, and only requests in the lane hold the encoded copies.
    outbound::MaxPlusClient::Place place = maxplus->enter();
    if (!place) return std::string(kBusy);

    outbound::MaxPlusMessage message{.Role = "user", .Content = {}};
    if (!image.empty()) {
        std::string mediaType(imageType.empty() ? sniffMediaType(image) : imageType);
        if (!mediaType.starts_with("image/")) mediaType = "image/jpeg";
        message.Content.push_back(
            {.Type = "image",
             .Text = {},
             .Source = outbound::MaxPlusImageSource{
                 .Type = "base64", .MediaType = std::move(mediaType), .Data = outbound::base64(image)}});
    }
    message.Content.push_back({.Type = "text", .Text = std::string(question), .Source = std::nullopt});
    std::string body = outbound::encode({.Model = std::string(kModel),
                                         .MaxTokens = kMaxTokens,
                                         .System = std::string(kSystemText),
                                         .Messages = {std::move(message)},
                                         .Stream = false});

    outbound::MaxPlusExchange ex = maxplus->post(place, key, body);
    switch (ex.outcome) {
        case outbound::MaxPlusExchange::Outcome::RequestFailed:
            return std::string(kRequestFailed);
        case outbound::MaxPlusExchange::Outcome::SendFailed:
            return std::string(kSendFailed);
        case outbound::MaxPlusExchange::Outcome::ReadFailed:
            return std::string(kReadFailed);
        case outbound::MaxPlusExchange::Outcome::Replied:
            break;
    }

    outbound::MaxPlusResponse reply;
    bool decoded = outbound::decode(ex.body, reply).empty();
    if (ex.status >= 200 && ex.status <= 299) {
        if (!decoded) return std::string(kUndecodable);
        if (reply.Content.empty()) return std::string(kNoContent);
        std::string joined;
        for (const outbound::MaxPlusResponseContent& part : reply.Content)
            if (part.Type == "text") joined += part.Text;
        std::string_view answer = trimSpace(joined);
        if (answer.empty()) return std::string(kEmptyAnswer);
        return std::string(answer);
    }
    if (!decoded || !reply.Error) return fmt::format("MaxPlus HTTP Error: {}", ex.status);
    return "MaxPlus Error: " + reply.Error->Message;
}

// Stores one question and its answer; the outcome is logged and otherwise ignored.
void saveChatHistory(store::Store& store, std::int64_t userId, std::string_view question, std::string_view answer) {
    sql::Result r = store.execute(kInsertChatHistory, userId, question, answer);
    if (r)
        log::processQueued("บันทึก Chat History สำเร็จ");
    else
        log::processQueued("บันทึก Chat History ไม่สำเร็จ: " + r.error);
}

void ChatHandler(Context& ctx) {
    ChatRequest req;
    // A form by its media type in any letter case, as the route table admits it: every other
    // body has been held to the JSON body limit.
    constexpr std::string_view kMultipart = "multipart/form-data";
    bool form = iequals(ctx.req.header("Content-Type").substr(0, kMultipart.size()), kMultipart);
    if (!(form ? readChatForm(ctx, req) : readChatJson(ctx, req))) return;

    bool hasImage = !req.Image.empty();
    if (req.Question.empty() && hasImage) req.Question = kPhotoQuestion;
    log::processQueued({kRule38, "CHAT REQUEST", "user_id = " + std::to_string(req.UserID), "question = " + req.Question,
                  hasImage ? "has_image = true" : "has_image = false", kRule38});

    std::string answer = getMaxPlusAnswer(ctx.svc.maxplus, req.Question, req.Image, req.ImageType);
    saveChatHistory(ctx.store(), req.UserID, req.Question, answer);
    ctx.reply(json::Map{{"answer", answer}, {"has_image", hasImage}});
}

// ================================================================ conversations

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

void SendChatMessage(Context& ctx) {
    RoleResult role = ctx.identity().getUserRole(ctx.userId);
    std::string senderRole = role.ok() ? role.role : "user";

    SendChatMessageRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, kBadBody);
    std::string message(trimSpace(req.Message));
    if (req.ReportID <= 0 || message.empty()) return ctx.fail(400, "ข้อมูลไม่ครบ");
    std::string kind = reportKind(req.ReportType);

    std::int64_t receiver = req.ReceiverID;
    if (receiver < 1) {
        // Unaddressed messages go to the report's reporter.
        sql::Result r =
            ctx.db().execute(kind == "deceased" ? kSelectDeceasedReporter : kSelectEmergencyReporter, req.ReportID);
        if (r && r.first() && !r.first()->isNull("user_id")) receiver = r.first()->i64("user_id");
    }
    if (receiver < 1) return ctx.fail(400, "ไม่พบผู้รับข้อความ");
    // Both ends of a message take part in the case; nobody else writes into its conversation.
    for (std::int64_t user : {ctx.userId, receiver}) {
        store::Participation p = store::caseParticipant(ctx.store(), kind, req.ReportID, user);
        if (!p.ok()) return ctx.fail(500, p.error);
        if (!p.participant) return ctx.fail(403, kForbidden);
    }

    sql::Result ins = ctx.db().execute(kInsertMessage, req.ReportID, kind, ctx.userId, senderRole, receiver, message);
    if (!ins) return ctx.fail(500, ins.error);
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

// False when one of the named columns is NULL (the row cannot be read into its object).
bool allPresent(const sql::Row& row, std::initializer_list<std::string_view> columns) {
    for (std::string_view c : columns)
        if (row.isNull(c)) return false;
    return true;
}

}  // namespace

void GetChatMessages(Context& ctx) {
    std::int64_t reportId = 0;
    if (!parseInt(ctx.req.query("report_id"), reportId).empty() || reportId < 1) return ctx.fail(400, kNoReportId);
    std::string kind = reportKind(ctx.req.query("report_type"));

    sql::Result r = ctx.db().execute(kSelectMessages, reportId, kind, ctx.userId, ctx.userId);
    if (!r) return ctx.fail(500, r.error);
    json::Array messages;
    for (const sql::Row& row : r.rows) {
        if (!allPresent(row, {"message_id", "sender_id", "sender_role", "receiver_id", "message", "is_read",
                              "created_at", "sender_name", "sender_image"}))
            continue;
        messages.push_back(json::Map{
            {"created_at", row.time("created_at")},
            {"is_mine", row.i64("sender_id") == ctx.userId},
            {"is_read", row.boolean("is_read")},
            {"message", row.str("message")},
            {"message_id", row.i64("message_id")},
            {"receiver_id", row.i64("receiver_id")},
            {"sender_id", row.i64("sender_id")},
            {"sender_image", row.str("sender_image")},
            {"sender_name", row.str("sender_name")},
            {"sender_role", row.str("sender_role")},
        });
    }

    sql::ignore(ctx.db().execute(kMarkConversationRead, reportId, kind, ctx.userId));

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

void GetChatSummary(Context& ctx) {
    sql::Result r = ctx.db().execute(kSelectSummary, ctx.userId, ctx.userId, ctx.userId, ctx.userId, ctx.userId);
    if (!r) return ctx.fail(500, "");
    json::Array chats;
    for (const sql::Row& row : r.rows) {
        if (!allPresent(row, {"report_id", "report_type", "last_message_at", "unread_count"})) continue;
        chats.push_back(json::Map{
            {"last_message", row.str("last_message")},
            {"last_message_at", row.time("last_message_at")},
            {"report_id", row.i64("report_id")},
            {"report_type", row.str("report_type")},
            {"unread_count", row.i64("unread_count")},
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

void MarkChatAsRead(Context& ctx) {
    MarkChatReadRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, kBadBody);
    // The receiver is the acting user: only its own received messages are marked.
    if (!ctx.identifyId(req.ReceiverID)) return;
    sql::Result r = ctx.db().execute(kMarkReceivedRead, req.ReportID, req.ReceiverID);
    if (!r) return ctx.fail(500, r.error);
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

void GetReportReporter(Context& ctx) {
    std::int64_t reportId = 0;
    if (!parseInt(ctx.req.query("report_id"), reportId).empty() || reportId < 1) return ctx.fail(400, kNoReportId);
    bool deceased = ctx.req.query("report_type") == "deceased";

    sql::Result r = ctx.db().execute(deceased ? kSelectDeceasedCase : kSelectEmergencyCase, reportId);
    if (!r || !r.first() || r.first()->isNull("user_id")) return ctx.fail(404, "ไม่พบเคสนี้");
    const sql::Row& report = *r.first();
    std::int64_t reporter = report.i64("user_id");
    bool anonymous = report.boolean("is_anonymous");
    // The reporter's details are for the people working on the case.
    store::Participation p =
        store::caseParticipant(ctx.store(), deceased ? "deceased" : "emergency", reportId, ctx.userId);
    if (!p.ok()) return ctx.fail(500, p.error);
    if (!p.participant) return ctx.fail(403, kForbidden);

    std::string fullName = "ผู้ไม่ประสงค์ออกนาม", phone;
    if (!anonymous) {
        fullName = "ผู้ใช้";
        sql::Result u = ctx.db().execute(kSelectReporter, reporter);
        if (u && u.first()) {
            fullName = u.first()->str("full_name");
            phone = u.first()->str("phone");
        }
    }
    ctx.reply(json::Map{
        {"full_name", fullName},
        {"is_anonymous", anonymous},
        {"latitude", report.f64("location_lat")},
        {"location_address", report.str("location_address")},
        {"longitude", report.f64("location_lng")},
        {"phone", phone},
        {"success", true},
        {"user_id", reporter},
    });
}

}  // namespace pawlert
