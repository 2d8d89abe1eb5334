// The user's profile: read, update, and profile picture upload.
#include <fmt/format.h>

#include <ctime>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Body of UpdateUserProfile. A field left out of the JSON stays as constructed (0 or empty), and
// the UPDATE below writes the four profile strings all the same. So an omitted full_name, email,
// phone or profile_image replaces the stored value with an empty string.
struct UpdateProfileRequest {
    std::int64_t UserID = 0;
    std::string FullName, Email, Phone, ProfileImage, Password;
    static constexpr std::string_view jsonName = "UpdateProfileRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID}, {"full_name", &FullName},         {"email", &Email},
                {"phone", &Phone},    {"profile_image", &ProfileImage}, {"password", &Password}};
    }
};

// GetUserProfile and nullColumnError read this result by position (0 username … 7 created_at).
// Reordering these columns changes what each index means there.
constexpr std::string_view kSelectProfile =
    "SELECT username, full_name, email, phone, profile_image, is_verified, role, created_at"
    " FROM users WHERE user_id = ?";
// Yields one row holding 0 or 1, so a missing user shows up as a zero value, not as an empty
// result.
constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE user_id = ?)";
constexpr std::string_view kUpdateProfile =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, updated_at = NOW()"
    " WHERE user_id = ?";
// Used only when the request carries a password long enough to be changed. Otherwise
// kUpdateProfile leaves password_hash as it is.
constexpr std::string_view kUpdateProfileAndPassword =
    "UPDATE users SET full_name = ?, email = ?, phone = ?, profile_image = ?, password_hash = ?,"
    " updated_at = NOW() WHERE user_id = ?";
constexpr std::string_view kSetProfileImage =
    "UPDATE users SET profile_image = ?, updated_at = NOW() WHERE user_id = ?";

constexpr std::string_view kRule38 = "======================================";
// The memory limit handed to parseMultipart for the profile picture form.
constexpr std::size_t kFormMemory = 5 * MiB;
// Counted in bytes, not characters, so each Thai character counts as several bytes. A shorter
// password is not rejected; it is simply left unchanged.
constexpr std::size_t kMinPasswordBytes = 6;

// The acting user of the profile routes that answer "Missing user_id" for an absent
// claim and "Invalid user_id" for an unusable or unverified one. Returns 0 after replying.
std::int64_t profileUser(Response& w, const Request& r, std::string_view text) {
    // An absent claim gets its own message, distinct from one that fails to parse or verify.
    if (text.empty()) {
        writeError(w, 400, "Missing user_id");
        return 0;
    }
    std::int64_t id = 0;
    // A failed parseInt, an id below 1 (0 or negative) or a claim verifyClaim rejects all give
    // "Invalid user_id". Valid ids are at least 1, which is why 0 can signal "already answered".
    if (!parseInt(text, id).empty() || id < 1 || !verifyClaim(r, id)) {
        writeError(w, 400, "Invalid user_id");
        return 0;
    }
    return id;
}

// The scan error for a NULL in a column that must hold a value.
std::string nullColumnError(const sql::Row& row, std::initializer_list<std::pair<std::size_t, std::string_view>> cols) {
    // Returns the error for the first listed column that is NULL, or "" when none is.
    // profile_image (index 4) is not listed by GetUserProfile, so it may be NULL.
    for (auto [i, name] : cols)
        if (row.isNull(i))
            return fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL is unsupported", i,
                               name);
    return {};
}

}  // namespace

void GetUserProfile(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string idText(r.header("X-User-ID"));
    if (idText.empty()) idText = r.query("user_id");
    std::int64_t userId = profileUser(w, r, idText);
    if (userId == 0) return;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule38, "👤 GET USER PROFILE", idLine, kRule38});

    sql::Result res = DB->execute(kSelectProfile, userId);
    // The error is, in order of precedence, the database error, the no-rows text, or empty. All
    // three end in the same 404 "User not found" below, including a failing database.
    std::string err = !res ? res.error : res.empty() ? std::string(sql::kNoRows) : "";
    if (err.empty())
        err = nullColumnError(res.rows[0], {{0, "username"},
                                            {1, "full_name"},
                                            {2, "email"},
                                            {3, "phone"},
                                            {5, "is_verified"},
                                            {6, "role"},
                                            {7, "created_at"}});
    if (!err.empty()) {
        log::out("❌ Get profile error: " + err);
        return writeError(w, 404, "User not found");
    }
    // Safe to index: an empty err at this point means the query returned a row.
    const sql::Row& row = res.rows[0];
    writeJSON(w,
              json::Map{{"created_at", row.time(7)},
                        {"email", row.str(2)},
                        {"full_name", row.str(1)},
                        {"is_verified", row.boolean(5)},
                        {"phone", row.str(3)},
                        {"profile_image", row.str(4)},
                        {"role", row.str(6)},
                        {"user_id", userId},
                        {"username", row.str(0)}},
              200, kJson);
}

void UpdateUserProfile(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST", "PUT"})) return;
    UpdateProfileRequest req;
    if (std::string err = json::decodeInto(r.body.text(), req); !err.empty())
        return writeError(w, 400, "Invalid JSON: " + err);

    // The body's user_id takes precedence. X-User-ID is read only when the body gives none (below
    // 1), and the query string is not consulted here. An unparsable header or a rejected claim
    // also answers "Missing user_id".
    std::int64_t userId = req.UserID;
    if (userId < 1) {
        std::int64_t fromHeader = 0;
        if (parseInt(r.header("X-User-ID"), fromHeader).empty()) userId = fromHeader;
    }
    if (userId < 1 || !verifyClaim(r, userId)) return writeError(w, 400, "Missing user_id");

    std::string idLine = fmt::format("user_id = {}", userId);
    std::string nameLine = "full_name = " + req.FullName;
    std::string emailLine = "email = " + req.Email;
    std::string phoneLine = "phone = " + req.Phone;
    log::out({kRule38, "✏️ UPDATE USER PROFILE", idLine, nameLine, emailLine, phoneLine, kRule38});

    // Checked before updating so that an unknown id answers 404 instead of succeeding with no row
    // changed.
    sql::Result exists = DB->execute(kUserExists, userId);
    if (!exists) return writeError(w, 500, "Database error: " + exists.error);
    if (exists.empty() || exists.rows[0].i64(0) == 0)
        return writeError(w, 404, fmt::format("User with ID {} not found", userId));

    sql::Result upd;
    if (req.Password.size() >= kMinPasswordBytes) {
        std::string hash;
        if (std::string err = hashPassword(req.Password, hash); !err.empty())
            return writeError(w, 500, "Database error: " + err);
        upd =
            DB->execute(kUpdateProfileAndPassword, req.FullName, req.Email, req.Phone, req.ProfileImage, hash, userId);
    } else {
        upd = DB->execute(kUpdateProfile, req.FullName, req.Email, req.Phone, req.ProfileImage, userId);
    }
    if (!upd) return writeError(w, 500, "Database error: " + upd.error);

    // rows_affected is upd.affected exactly as the store reports it.
    writeJSON(w, json::Map{{"message", "✅ อัปเดตข้อมูลสำเร็จ!"}, {"rows_affected", upd.affected}, {"user_id", userId}}, 200,
              kJson);
}

void UploadProfileImage(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;

    // The id may come from the form, so the form is read first when the header is empty.
    MultipartForm form;
    std::string formErr;
    bool parsed = false;
    // Without the header, the id comes from formValue (query or form), so the form must be parsed
    // first. A parse failure is held back until the id is checked. With neither header nor usable
    // id, the answer is the id error, not the form error.
    std::string idText(r.header("X-User-ID"));
    if (idText.empty()) {
        formErr = parseMultipart(r, kFormMemory, form);
        parsed = true;
        idText = formValue(r, form, "user_id");
    }
    std::int64_t userId = profileUser(w, r, idText);
    if (userId == 0) return;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule38, "📸 UPLOAD PROFILE IMAGE", idLine, kRule38});

    // Parses only when the header supplied the id, so the body is never parsed twice.
    if (!parsed) formErr = parseMultipart(r, kFormMemory, form);
    if (!formErr.empty()) return writeError(w, 400, "Failed to parse form: " + formErr);
    // A part named "file" is preferred; "image" is the fallback.
    const FilePart* file = form.file("file");
    if (file == nullptr) file = form.file("image");
    if (file == nullptr) return writeError(w, 400, "Failed to get image: " + std::string(kNoSuchFile));

    // The name is built from the user and the current second, e.g. profile_42_<seconds>.jpg. It
    // always ends in .jpg, whatever the upload's type.
    std::string name = fmt::format("profile_{}_{}.jpg", userId, static_cast<long long>(std::time(nullptr)));
    std::string dir(kUploadsDir);
    if (std::string err = ensureDir(dir); !err.empty())
        return writeError(w, 500, "Failed to create upload directory: " + err);
    OutputFile out;
    if (std::string err = out.create(dir + "/" + name); !err.empty())
        return writeError(w, 500, "Failed to create file: " + err);
    if (std::string err = file->copyTo(out.fd()); !err.empty())
        return writeError(w, 500, "Failed to save file: " + err);

    // The row stores this URL path, not the directory path the file was written to. It is written
    // only after the file copy has succeeded.
    std::string url = "/uploads/" + name;
    if (sql::Result upd = DB->execute(kSetProfileImage, url, userId); !upd)
        return writeError(w, 500, "Failed to update profile image: " + upd.error);

    writeJSON(w, json::Map{{"image_url", url}, {"message", "✅ อัปโหลดรูปสำเร็จ!"}, {"user_id", userId}}, 200, kJson);
}

}  // namespace pawlert
