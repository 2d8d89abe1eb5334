// The user's profile: read, update, and profile picture upload.
#include <fmt/format.h>

#include <ctime>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "core/text.hpp"
#include "handlers/accounts/accounts.hpp"
#include "routes/route.hpp"
#include "store/accounts.hpp"
#include "store/identity.hpp"
#include "store/photos.hpp"
#include "store/rows_accounts.hpp"

namespace pawlert {
namespace {

// Request body of the profile update. All four profile strings are written to the row as given, so
// a member left empty blanks its column. A password shorter than kMinPasswordBytes leaves the
// stored hash alone.
struct UpdateProfileRequest {
    std::int64_t UserID = 0;
    std::string FullName, Email, Phone, ProfileImage, Password;
    static constexpr std::string_view jsonName = "UpdateProfileRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID}, {"full_name", &FullName},         {"email", &Email},
                {"phone", &Phone},    {"profile_image", &ProfileImage}, {"password", &Password}};
    }
};

// user_id is not selected; the reply takes it from ctx.userId, which the route's identity rule has
// already set.
constexpr std::string_view kSelectProfile =
    "SELECT username, full_name, email, phone, profile_image, is_verified, role, created_at"
    " FROM users WHERE user_id = ?";
// EXISTS yields 0 or 1 under the name found. Checking it first makes an unknown id a 404 instead
// of an update that touches no row.
constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE user_id = ?) AS found";
constexpr std::string_view kUpdateProfile =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, updated_at = NOW()"
    " WHERE user_id = ?";
// Same as kUpdateProfile plus password_hash; used only inside the password transaction.
constexpr std::string_view kUpdateProfileAndPassword =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, password_hash = ?,"
    " updated_at = NOW() WHERE user_id = ?";
constexpr std::string_view kSetProfileImage =
    "UPDATE users SET profile_image = ?, updated_at = NOW() WHERE user_id = ?";

constexpr std::string_view kRule38 = "======================================";
// Memory limit handed to parseMultipart for the upload form.
constexpr std::size_t kFormMemory = 5 * MiB;
// Counted in bytes, not characters: "abcde" (5 bytes) is ignored, while two Thai letters (3 bytes
// each in UTF-8) already reach 6.
constexpr std::size_t kMinPasswordBytes = 6;

}  // namespace

// Every failure (query error, unreadable row or no row) becomes the same 404 "User not found";
// only the log tells them apart.
core::Task<void> GetUserProfile(Context& ctx) {
    std::string idLine = fmt::format("user_id = {}", ctx.userId);
    log::out({kRule38, "👤 GET USER PROFILE", idLine, kRule38});

    store::One<store::ProfileRow> res = co_await ctx.store().selectOne<store::ProfileRow>(kSelectProfile, ctx.userId);
    // The first non-empty cause wins, in this order: query error, then the text of an unreadable
    // row, then the no-rows text.
    std::string err = !res.ok()                 ? res.error
                      : !res.unreadable.empty() ? res.unreadable
                      : !res.row                ? std::string(sql::kNoRows)
                                                : "";
    if (!err.empty()) {
        log::out("❌ Get profile error: " + err);
        co_return ctx.fail(404, "User not found");
    }
    // Dereferencing is sound here because an empty err means the query succeeded and a row was
    // read.
    const store::ProfileRow& p = *res.row;
    ctx.reply(json::Map{{"created_at", p.created_at},
                        {"email", p.email},
                        {"full_name", p.full_name},
                        {"is_verified", p.is_verified},
                        {"phone", p.phone},
                        {"profile_image", p.profile_image},
                        {"role", p.role},
                        {"user_id", ctx.userId},
                        {"username", p.username}});
}

core::Task<void> UpdateUserProfile(Context& ctx) {
    UpdateProfileRequest req;
    if (std::string err = json::decodeInto(ctx.req.body.text(), req); !err.empty())
        co_return ctx.fail(400, "Invalid JSON: " + err);

    // The body's user_id, else X-User-ID when it is a number.
    std::int64_t claim = req.UserID;
    // 0 (absent) and negative ids both fall back to the header. The header replaces the claim only
    // when parseInt reports no error; otherwise identifyId judges the body's value.
    if (claim < 1) {
        std::int64_t fromHeader = 0;
        if (parseInt(ctx.req.header("X-User-ID"), fromHeader).empty()) claim = fromHeader;
    }
    // identifyId returns false after it has already written the failure reply, so the handler only
    // returns.
    if (const bool holds = !co_await ctx.identifyId(claim); holds) co_return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    std::string nameLine = "full_name = " + req.FullName;
    std::string emailLine = "email = " + req.Email;
    std::string phoneLine = "phone = " + req.Phone;
    log::out({kRule38, "✏️ UPDATE USER PROFILE", idLine, nameLine, emailLine, phoneLine, kRule38});

    store::One<store::FoundRow> exists = co_await ctx.store().selectOne<store::FoundRow>(kUserExists, userId);
    if (!exists.ok()) co_return ctx.fail(500, "Database error: " + exists.error);
    if (!exists.row || exists.row->found == 0)
        co_return ctx.fail(404, fmt::format("User with ID {} not found", userId));

    // A blank e-mail is no login name; any other may not name another account.
    if (!req.Email.empty()) {
        // The same e-mail text is checked as both login names, and userId is passed so the
        // account's own address does not count as taken.
        store::NameCheck taken = co_await store::loginNameTaken(ctx.store(), req.Email, req.Email, userId);
        if (!taken.ok()) co_return ctx.fail(500, "Database error: " + taken.error);
        if (taken.taken) co_return ctx.fail(409, store::kLoginNameTaken);
    }

    sql::Result upd;
    bool passwordChanged = req.Password.size() >= kMinPasswordBytes;
    if (passwordChanged) {
        std::string hash;
        // The hash is written into `hash` by reference; a non-empty return is the hashing error,
        // and nothing has been written to the database yet.
        std::string hashed = co_await ctx.hashing([&] { return hashPassword(req.Password, hash); });
        if (!hashed.empty()) co_return ctx.fail(500, "Database error: " + hashed);
        // A new password ends every other session of the account: the password and the
        // revocation of the account's other tokens are written together.
        std::string failed;
        // If the UPDATE fails, r is returned with `failed` empty, so the error (including a
        // duplicate key) reaches upd and the checks below. If revocation or commit fails, r still
        // reports success and only `failed` carries the text.
        upd = co_await ctx.store().transact([&](sql::Tx& tx) -> core::Task<sql::Result> {
            failed.clear();
            sql::Result r = co_await tx.execute(kUpdateProfileAndPassword, req.FullName, req.Email, req.Phone,
                                                req.ProfileImage, hash, userId);
            if (!r) co_return r;
            failed = co_await ctx.identity().revokeOtherTokens(tx, userId, ctx.bearerToken());
            // Commit runs only after the revocation succeeded.
            if (failed.empty()) failed = co_await tx.commit();
            co_return r;
        });
        if (!failed.empty()) co_return ctx.fail(500, "Database error: " + failed);
    } else {
        upd =
            co_await ctx.store().execute(kUpdateProfile, req.FullName, req.Email, req.Phone, req.ProfileImage, userId);
    }
    // Another account took the address after the check above.
    if (upd.errorCode == sql::kErrDuplicateKey) co_return ctx.fail(409, store::kLoginNameTaken);
    if (!upd) co_return ctx.fail(500, "Database error: " + upd.error);
    // Reached only after the password and the token revocation were committed.
    if (passwordChanged) ctx.identity().forgetTokens(userId);

    ctx.reply(json::Map{{"message", "✅ อัปเดตข้อมูลสำเร็จ!"}, {"rows_affected", upd.affected}, {"user_id", userId}});
}

// Parsing errors are held in formErr and reported only after identity is settled. A user_id read
// from a form that failed to parse is still offered to identify.
core::Task<void> UploadProfileImage(Context& ctx) {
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
    if (const bool holds = !co_await ctx.identify(claim); holds) co_return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule38, "📸 UPLOAD PROFILE IMAGE", idLine, kRule38});

    // The form is parsed once: here only if the header supplied the id.
    if (!parsed) formErr = parseMultipart(ctx.req, kFormMemory, form);
    if (!formErr.empty()) co_return ctx.fail(400, "Failed to parse form: " + formErr);
    // The "file" field is preferred; "image" is the fallback.
    const FilePart* file = form.file("file");
    if (file == nullptr) file = form.file("image");
    if (file == nullptr) co_return ctx.fail(400, "Failed to get image: " + std::string(kNoSuchFile));

    // A second upload within the same second replaces the first picture's file.
    store::PhotoName name{.subdir = "",
                          .base = fmt::format("profile_{}_{}", userId, static_cast<long long>(std::time(nullptr))),
                          .ext = ".jpg",
                          .exclusive = false};
    // The extension is always .jpg whatever was uploaded. User 42 at time 1000 gives
    // profile_42_1000.jpg. Because exclusive is false, an existing file with that name is
    // overwritten.
    store::PhotoResult stored = co_await ctx.files([&] { return store::storePhoto(*file, name); });
    // Read, Copy and Close failures share one message; None falls through to the database update.
    switch (stored.failed) {
        case store::PhotoStep::None:
            break;
        case store::PhotoStep::Directory:
            co_return ctx.fail(500, "Failed to create upload directory: " + stored.error);
        case store::PhotoStep::Create:
            co_return ctx.fail(500, "Failed to create file: " + stored.error);
        case store::PhotoStep::Read:
        case store::PhotoStep::Copy:
        case store::PhotoStep::Close:
            co_return ctx.fail(500, "Failed to save file: " + stored.error);
    }

    // photo is read only on the None path, after the switch returned for every failing step.
    std::string url = stored.photo->url();
    sql::Result upd = co_await ctx.store().execute(kSetProfileImage, url, userId);
    if (!upd) co_return ctx.fail(500, "Failed to update profile image: " + upd.error);

    ctx.reply(json::Map{{"image_url", url}, {"message", "✅ อัปโหลดรูปสำเร็จ!"}, {"user_id", userId}});
}

}  // namespace pawlert
