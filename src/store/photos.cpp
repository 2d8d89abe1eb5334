#include "store/photos.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "core/uploads.hpp"

namespace pawlert::store {

std::string_view fileExtension(std::string_view filename) {
    std::size_t dot = filename.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : filename.substr(dot);
}

bool isImageExtension(std::string_view ext) {
    constexpr std::array<std::string_view, 4> kImage = {".jpg", ".jpeg", ".png", ".webp"};
    for (std::string_view e : kImage)
        if (iequals(ext, e)) return true;
    return false;
}

StoredPhoto::StoredPhoto(StoredPhoto&& o) noexcept : path_(std::move(o.path_)), url_(std::move(o.url_)) {
    o.path_.clear();
}

StoredPhoto& StoredPhoto::operator=(StoredPhoto&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(o.path_);
        url_ = std::move(o.url_);
        o.path_.clear();
    }
    return *this;
}

StoredPhoto::~StoredPhoto() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Stores a photo whose bytes copy(fd) writes into the created file.
template <class Copy>
PhotoResult writePhoto(const PhotoName& name, Copy&& copy) {
    std::string dir(kUploadsDir);
    std::string urlDir = "/uploads/";
    if (!name.subdir.empty()) {
        dir += "/" + std::string(name.subdir);
        urlDir += std::string(name.subdir) + "/";
    }
    if (std::string err = ensureDir(dir); !err.empty()) return {std::nullopt, PhotoStep::Directory, err};

    std::string file = name.base + name.ext;
    OutputFile out;
    if (name.exclusive) {
        for (int n = 2;; ++n) {
            bool existed = false;
            std::string err = out.createExclusive(dir + "/" + file, existed);
            if (err.empty()) break;
            if (!existed) return {std::nullopt, PhotoStep::Create, err};
            file = fmt::format("{}_{}{}", name.base, n, name.ext);
        }
    } else if (std::string err = out.create(dir + "/" + file); !err.empty()) {
        return {std::nullopt, PhotoStep::Create, err};
    }

    // From here on the file exists: it goes away again unless the whole write succeeds.
    StoredPhoto photo(dir + "/" + file, urlDir + file);
    if (std::string err = copy(out.fd()); !err.empty()) {
        (void)out.close();
        return {std::nullopt, PhotoStep::Copy, err};
    }
    if (std::string err = out.close(); !err.empty()) return {std::nullopt, PhotoStep::Close, err};
    return {std::move(photo), PhotoStep::None, {}};
}

}  // namespace

PhotoResult storePhoto(const FilePart& part, const PhotoName& name) {
    // A part that cannot be read (its spilled file gone) is refused before anything is created.
    if (std::string err = part.readError(); !err.empty()) return {std::nullopt, PhotoStep::Read, err};
    return writePhoto(name, [&part](int fd) { return part.copyTo(fd); });
}

PhotoResult storePhoto(PartReader& source, const PhotoName& name) {
    return writePhoto(name, [&source](int fd) { return source.copyTo(fd); });
}

}  // namespace pawlert::store
