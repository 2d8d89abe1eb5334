#include "store/photos.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"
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

namespace {

// A file under a temporary name, removed on destruction unless published.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Stores a photo whose bytes copy(fd) writes. The bytes go to a hidden temporary file beside
// the final name, which appears only once the file is complete: linked to it (link(2) never
// replaces a file, so of two writers, in this process or another sharing the directory,
// each gets its own name) or, where replacing is allowed, renamed onto it.
template <class Copy>
PhotoResult writePhoto(const PhotoName& name, Copy&& copy) {
    std::string dir = uploadsDir();
    std::string urlDir = "/uploads/";
    if (!name.subdir.empty()) {
        dir += "/" + std::string(name.subdir);
        urlDir += std::string(name.subdir) + "/";
    }
    if (std::string err = ensureDir(dir); !err.empty()) return {std::nullopt, PhotoStep::Directory, err};

    TempFile temp;
    OutputFile out;
    if (std::string err = out.createHidden(dir, temp.path); !err.empty()) {
        temp.path.clear();
        return {std::nullopt, PhotoStep::Create, err};
    }
    if (std::string err = copy(out.fd()); !err.empty()) {
        (void)out.close();
        return {std::nullopt, PhotoStep::Copy, err};
    }
    if (std::string err = out.close(); !err.empty()) return {std::nullopt, PhotoStep::Close, err};

    std::string file = name.base + name.ext;
    if (!name.exclusive) {
        if (::rename(temp.path.c_str(), (dir + "/" + file).c_str()) != 0)
            return {std::nullopt, PhotoStep::Create, pathError("rename", dir + "/" + file, errno)};
        temp.path.clear();
    } else {
        for (int n = 2; ::link(temp.path.c_str(), (dir + "/" + file).c_str()) != 0; ++n) {
            if (errno != EEXIST) return {std::nullopt, PhotoStep::Create, pathError("link", dir + "/" + file, errno)};
            file = fmt::format("{}_{}{}", name.base, n, name.ext);
        }
    }
    // From here on the photo exists under its name, and stays.
    return {StoredPhoto(dir + "/" + file, urlDir + file), PhotoStep::None, {}};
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
