// The user's profile: read, update, and profile picture upload.
#include <fmt/format.h>

#include <ctime>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "handlers/accounts/accounts.hpp"
#include "routes/route.hpp"
#include "store/accounts.hpp"
#include "store/identity.hpp"
#include "store/photos.hpp"

namespace pawlert {
namespace {

struct UpdateProfileRequest {
    std::int64_t UserID = 0;
    std::string FullName, Email, Phone, ProfileImage, Password;
    static constexpr std::string_view jsonName = "UpdateProfileRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID}, {"full_name", &FullName},         {"email", &Email},
                {"phone", &Phone},    {"profile_image", &ProfileImage}, {"password", &Password}};
    }
};

constexpr std::string_view kSelectProfile =
    "SELECT username, full_name, email, phone, profile_image, is_verified, role, created_at"
    " FROM users WHERE user_id = ?";
constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE user_id = ?) AS found";
constexpr std::string_view kUpdateProfile =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, updated_at = NOW()"
    " WHERE user_id = ?";
constexpr std::string_view kUpdateProfileAndPassword =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, password_hash = ?,"
    " updated_at = NOW() WHERE user_id = ?";
constexpr std::string_view kSetProfileImage =
    "UPDATE users SET profile_image = ?, updated_at = NOW() WHERE user_id = ?";

constexpr std::string_view kRule38 = "======================================";
constexpr std::size_t kFormMemory = 5 * MiB;
constexpr std::size_t kMinPasswordBytes = 6;

}  // namespace

void GetUserProfile(Context& ctx) {
    std::string idLine = fmt::format("user_id = {}", ctx.userId);
    log::out({kRule38, "👤 GET USER PROFILE", idLine, kRule38});

    sql::Result res = ctx.store().execute(kSelectProfile, ctx.userId);
    const sql::Row* row = res.first();
    std::string err = !res ? res.error : !row ? std::string(sql::kNoRows) : "";
    if (err.empty())
        err = row->nullError({"username", "full_name", "email", "phone", "is_verified", "role", "created_at"});
    if (!err.empty()) {
        log::out("❌ Get profile error: " + err);
        return ctx.fail(404, "User not found");
    }
    ctx.reply(json::Map{{"created_at", row->time("created_at")},
                        {"email", row->str("email")},
                        {"full_name", row->str("full_name")},
                        {"is_verified", row->boolean("is_verified")},
                        {"phone", row->str("phone")},
                        {"profile_image", row->str("profile_image")},
                        {"role", row->str("role")},
                        {"user_id", ctx.userId},
                        {"username", row->str("username")}});
}

void UpdateUserProfile(Context& ctx) {
    UpdateProfileRequest req;
    if (std::string err = json::decodeInto(ctx.req.body.text(), req); !err.empty())
        return ctx.fail(400, "Invalid JSON: " + err);

    // The body's user_id, else X-User-ID when it is a number.
    std::int64_t claim = req.UserID;
    if (claim < 1) {
        std::int64_t fromHeader = 0;
        if (parseInt(ctx.req.header("X-User-ID"), fromHeader).empty()) claim = fromHeader;
    }
    if (!ctx.identifyId(claim)) return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    std::string nameLine = "full_name = " + req.FullName;
    std::string emailLine = "email = " + req.Email;
    std::string phoneLine = "phone = " + req.Phone;
    log::out({kRule38, "✏️ UPDATE USER PROFILE", idLine, nameLine, emailLine, phoneLine, kRule38});

    sql::Result exists = ctx.store().execute(kUserExists, userId);
    if (!exists) return ctx.fail(500, "Database error: " + exists.error);
    if (!exists.first() || exists.first()->i64("found") == 0)
        return ctx.fail(404, fmt::format("User with ID {} not found", userId));

    // A blank e-mail is no login name; any other may not name another account.
    if (!req.Email.empty()) {
        store::NameCheck taken = store::loginNameTaken(ctx.store(), req.Email, req.Email, userId);
        if (!taken.ok()) return ctx.fail(500, "Database error: " + taken.error);
        if (taken.taken) return ctx.fail(409, store::kLoginNameTaken);
    }

    sql::Result upd;
    bool passwordChanged = req.Password.size() >= kMinPasswordBytes;
    if (passwordChanged) {
        std::string hash;
        if (std::string err = hashPassword(req.Password, hash); !err.empty())
            return ctx.fail(500, "Database error: " + err);
        // A new password ends every other session of the account: the password and the
        // revocation of the account's other tokens are written together.
        std::string failed;
        upd = ctx.store().transact([&](sql::Tx& tx) {
            failed.clear();
            sql::Result r = tx.execute(kUpdateProfileAndPassword, req.FullName, req.Email, req.Phone, req.ProfileImage,
                                       hash, userId);
            if (!r) return r;
            failed = ctx.identity().revokeOtherTokens(tx, userId, ctx.bearerToken());
            if (failed.empty()) failed = tx.commit();
            return r;
        });
        if (!failed.empty()) return ctx.fail(500, "Database error: " + failed);
    } else {
        upd = ctx.store().execute(kUpdateProfile, req.FullName, req.Email, req.Phone, req.ProfileImage, userId);
    }
    // Another account took the address after the check above.
    if (upd.errorCode == sql::kErrDuplicateKey) return ctx.fail(409, store::kLoginNameTaken);
    if (!upd) return ctx.fail(500, "Database error: " + upd.error);
    if (passwordChanged) ctx.identity().forgetTokens(userId);

    ctx.reply(json::Map{{"message", "✅ อัปเดตข้อมูลสำเร็จ!"}, {"rows_affected", upd.affected}, {"user_id", userId}});
}

void UploadProfileImage(Context& ctx) {
    // The id may come from the form, so the form is read first when the header is empty.
    MultipartForm form;
    std::string formErr;
    bool parsed = false;
    std::string claim(ctx.req.header("X-User-ID"));
    if (claim.empty()) {
        formErr = parseMultipart(ctx.req, kFormMemory, form);
        parsed = true;
        claim = formValue(ctx.req, form, "user_id");
    }
    if (!ctx.identify(claim)) return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule38, "📸 UPLOAD PROFILE IMAGE", idLine, kRule38});

    if (!parsed) formErr = parseMultipart(ctx.req, kFormMemory, form);
    if (!formErr.empty()) return ctx.fail(400, "Failed to parse form: " + formErr);
    const FilePart* file = form.file("file");
    if (file == nullptr) file = form.file("image");
    if (file == nullptr) return ctx.fail(400, "Failed to get image: " + std::string(kNoSuchFile));

    // A second upload within the same second replaces the first picture's file.
    store::PhotoName name{.subdir = "",
                          .base = fmt::format("profile_{}_{}", userId, static_cast<long long>(std::time(nullptr))),
                          .ext = ".jpg",
                          .exclusive = false};
    store::PhotoResult stored = store::storePhoto(*file, name);
    switch (stored.failed) {
        case store::PhotoStep::None:
            break;
        case store::PhotoStep::Directory:
            return ctx.fail(500, "Failed to create upload directory: " + stored.error);
        case store::PhotoStep::Create:
            return ctx.fail(500, "Failed to create file: " + stored.error);
        case store::PhotoStep::Read:
        case store::PhotoStep::Copy:
        case store::PhotoStep::Close:
            return ctx.fail(500, "Failed to save file: " + stored.error);
    }

    std::string url = stored.photo->url();
    if (sql::Result upd = ctx.store().execute(kSetProfileImage, url, userId); !upd)
        return ctx.fail(500, "Failed to update profile image: " + upd.error);
    stored.photo->keep();

    ctx.reply(json::Map{{"image_url", url}, {"message", "✅ อัปโหลดรูปสำเร็จ!"}, {"user_id", userId}});
}

}  // namespace pawlert
