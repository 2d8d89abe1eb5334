#pragma once
// The one photo writer: uploaded images are stored in the uploads directory (or a
// subdirectory) with a name the service builds, which appears only once the file is complete
// and never replaces another photo (a name taken within the same second, by this process or
// another sharing the directory, gets "_2", "_3", ... before its extension). A stored photo
// stays, also when a later step of its request fails.
#include <optional>
#include <string>
#include <string_view>

#include "core/multipart.hpp"

namespace pawlert::store {

// The extension of a client's file name from its last full stop, or "" when it has none.
std::string_view fileExtension(std::string_view filename);
// Whether an extension names one of the image types the service stores (.jpg, .jpeg, .png,
// .webp), in any letter case.
bool isImageExtension(std::string_view ext);

// Where and under which name a photo goes.
struct PhotoName {
    std::string_view subdir;  // "" or a directory under the uploads directory, e.g. "body-retrieval"
    std::string base;         // the name without extension, e.g. "emergency_7_1734240000"
    std::string ext;          // with its full stop, e.g. ".jpg"
    bool exclusive = true;    // false: an existing file of the same name is replaced
};

// Which step of storing failed, so each caller can answer with its own message.
enum class PhotoStep { None, Directory, Read, Create, Copy, Close };

// A photo on disk under its final name.
class StoredPhoto {
public:
    StoredPhoto() = default;
    StoredPhoto(std::string path, std::string url) : path_(std::move(path)), url_(std::move(url)) {}

    const std::string& path() const { return path_; }  // on disk, under the uploads directory
    const std::string& url() const { return url_; }    // "/uploads/..."

private:
    std::string path_;
    std::string url_;
};

struct PhotoResult {
    std::optional<StoredPhoto> photo;
    PhotoStep failed = PhotoStep::None;
    std::string error;  // the system error text of the failed step
    bool ok() const { return photo.has_value(); }
};

// Ensures the directory (mode 0755), checks that the uploaded part can be read, writes the
// part's bytes to a temporary file (mode 0666 before the umask) and gives it its name. On any
// failure nothing is left behind.
[[nodiscard]] PhotoResult storePhoto(const FilePart& part, const PhotoName& name);
// The same for a part already opened for reading (FilePart::open), for callers that answer
// an unreadable part otherwise than a failed write.
[[nodiscard]] PhotoResult storePhoto(PartReader& source, const PhotoName& name);

}  // namespace pawlert::store
