// The AI first-aid assistant (POST /api/chat).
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
#include "core/text.hpp"
#include "handlers/assistant/assistant.hpp"
#include "outbound/maxplus.hpp"
#include "routes/route.hpp"

namespace pawlert {
namespace {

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

// Reads the multipart form. Completes with false after answering.
core::Task<bool> readChatForm(Context& ctx, ChatRequest& req) {
    if (ctx.req.body.size() > kFormBodyLimit) {
        ctx.fail(400, std::string(kBadForm) + "the form is larger than 20 MiB");
        co_return false;
    }
    MultipartForm form;
    std::string formErr = parseMultipart(ctx.req, kFormMemory, form);
    if (!formErr.empty()) {
        ctx.fail(400, std::string(kBadForm) + formErr);
        co_return false;
    }

    std::string idText(trimSpace(formValue(ctx.req, form, "user_id")));
    if (idText.empty()) {
        ctx.fail(ctx.route.identity->missing);
        co_return false;
    }
    if (!leadingInt(idText, req.UserID)) {
        ctx.fail(ctx.route.identity->invalid);
        co_return false;
    }
    if (const bool holds = !co_await ctx.identifyId(req.UserID); holds) co_return false;

    req.Question = trimSpace(formValue(ctx.req, form, "question"));

    const FilePart* photo = form.file("image");
    if (photo && !readPhoto(ctx, *photo, req)) co_return false;
    if (req.Question.empty() && req.Image.empty()) {
        ctx.fail(400, "กรุณาส่ง question หรือ image อย่างน้อยหนึ่งอย่าง");
        co_return false;
    }
    co_return true;
}

// Reads the JSON body. Completes with false after answering.
core::Task<bool> readChatJson(Context& ctx, ChatRequest& req) {
    std::string jsonErr = json::decodeInto(ctx.req.body.text(), req);
    if (!jsonErr.empty()) {
        ctx.fail(400, std::string(kBadJson) + jsonErr);
        co_return false;
    }
    req.Question = trimSpace(req.Question);
    // This form answers every unusable user_id as a missing one.
    if (req.UserID < 1) {
        ctx.fail(ctx.route.identity->missing);
        co_return false;
    }
    if (const bool holds = !co_await ctx.identifyId(req.UserID, ctx.route.identity->missing); holds) co_return false;
    if (req.Question.empty()) {
        ctx.fail(400, "Missing question");
        co_return false;
    }
    co_return true;
}

}  // namespace

// The assistant's answer to one question, or the text saying what failed; never an error.
// The settings and the client are the context's services.
core::Task<std::string> getMaxPlusAnswer(Context& ctx, std::string_view question, std::string_view image,
                                         std::string_view imageType) {
    std::string key(trimSpace(ctx.svc.settings.maxplusApiKey()));
    if (key.empty()) {
        log::processQueued("MAXPLUS_API_KEY ไม่พบ");
        co_return std::string(kNoKey);
    }
    outbound::MaxPlusClient* maxplus = ctx.svc.maxplus;
    if (!maxplus) co_return std::string(kRequestFailed);
    // A place in the lane comes before the photo is copied: when every place is taken the
    // answer comes at once, and only requests in the lane hold the encoded copies.
    outbound::MaxPlusClient::Place place = maxplus->enter();
    if (!place) co_return std::string(kBusy);

    // The request is built (the photo encoded) and sent off the event loop: both take long
    // for a large photo or a slow service.
    auto exchange = [&] {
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
        return maxplus->post(place, key, body);
    };
    outbound::MaxPlusExchange ex = co_await ctx.outside(exchange);
    switch (ex.outcome) {
        case outbound::MaxPlusExchange::Outcome::RequestFailed:
            co_return std::string(kRequestFailed);
        case outbound::MaxPlusExchange::Outcome::SendFailed:
            co_return std::string(kSendFailed);
        case outbound::MaxPlusExchange::Outcome::ReadFailed:
            co_return std::string(kReadFailed);
        case outbound::MaxPlusExchange::Outcome::Replied:
            break;
    }

    outbound::MaxPlusResponse reply;
    bool decoded = outbound::decode(ex.body, reply).empty();
    if (ex.status >= 200 && ex.status <= 299) {
        if (!decoded) co_return std::string(kUndecodable);
        if (reply.Content.empty()) co_return std::string(kNoContent);
        std::string joined;
        for (const outbound::MaxPlusResponseContent& part : reply.Content)
            if (part.Type == "text") joined += part.Text;
        std::string_view answer = trimSpace(joined);
        if (answer.empty()) co_return std::string(kEmptyAnswer);
        co_return std::string(answer);
    }
    if (!decoded || !reply.Error) co_return fmt::format("MaxPlus HTTP Error: {}", ex.status);
    co_return "MaxPlus Error: " + reply.Error->Message;
}

// Stores one question and its answer; the outcome is logged and otherwise ignored.
core::Task<void> saveChatHistory(store::Store& store, std::int64_t userId, std::string_view question,
                                 std::string_view answer) {
    sql::Result r = co_await store.execute(kInsertChatHistory, userId, question, answer);
    if (r)
        log::processQueued("บันทึก Chat History สำเร็จ");
    else
        log::processQueued("บันทึก Chat History ไม่สำเร็จ: " + r.error);
}

core::Task<void> ChatHandler(Context& ctx) {
    ChatRequest req;
    // A form by the route's upload rule; anything else is a JSON body.
    bool form = ctx.uploaded();
    bool read = false;
    if (form)
        read = co_await readChatForm(ctx, req);
    else
        read = co_await readChatJson(ctx, req);
    if (!read) co_return;

    bool hasImage = !req.Image.empty();
    if (req.Question.empty() && hasImage) req.Question = kPhotoQuestion;
    log::processQueued({kRule38, "CHAT REQUEST", "user_id = " + std::to_string(req.UserID), "question = " + req.Question,
                  hasImage ? "has_image = true" : "has_image = false", kRule38});

    std::string answer = co_await getMaxPlusAnswer(ctx, req.Question, req.Image, req.ImageType);
    co_await saveChatHistory(ctx.store(), req.UserID, req.Question, answer);
    ctx.reply(json::Map{{"answer", answer}, {"has_image", hasImage}});
}

}  // namespace pawlert
