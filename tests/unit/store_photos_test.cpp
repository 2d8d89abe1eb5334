// The photo writer: names taken within one second, removal unless kept, and an uploaded
// part that can no longer be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/multipart.hpp"
#include "store/photos.hpp"

namespace pawlert::store {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory (the photos go to ./uploads) with its own
// TMPDIR (where large parts are spilled).
class PhotoTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "photo-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "tmp");
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        oldCwd_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(oldCwd_);
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(root_);
    }

    // A form with one file part "photo"; parts beyond memoryLimit bytes are spilled.
    MultipartForm form(const std::string& content, std::size_t memoryLimit) {
        Request r;
        r.method = "POST";
        r.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
        r.body = Body::fromString("--B\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\r\n\r\n" +
                                  content + "\r\n--B--\r\n");
        MultipartForm out;
        EXPECT_EQ(parseMultipart(r, memoryLimit, out), "");
        EXPECT_EQ(out.files.size(), 1u);
        return out;
    }
    std::size_t uploads() const {
        if (!fs::exists(root_ / "uploads" / "x")) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(root_ / "uploads" / "x"), fs::directory_iterator{}));
    }

    fs::path root_, oldCwd_;
    std::optional<std::string> oldTmp_;
};

TEST_F(PhotoTest, NamesNeverCollideAndOnlyKeptPhotosStay) {
    MultipartForm f = form("bytes", MiB);
    PhotoName name{.subdir = "x", .base = "p_1", .ext = ".jpg"};
    PhotoResult first = storePhoto(f.files[0], name);
    PhotoResult second = storePhoto(f.files[0], name);
    ASSERT_TRUE(first.ok() && second.ok()) << first.error << second.error;
    EXPECT_EQ(first.photo->url(), "/uploads/x/p_1.jpg");
    EXPECT_EQ(second.photo->url(), "/uploads/x/p_1_2.jpg");
    EXPECT_EQ(uploads(), 2u);

    first.photo->keep();
    first.photo.reset();
    second.photo.reset();
    EXPECT_TRUE(fs::exists(root_ / "uploads/x/p_1.jpg"));
    EXPECT_FALSE(fs::exists(root_ / "uploads/x/p_1_2.jpg"));
}

// A part spilled to a temporary file that is gone by the time it is stored: the failure is
// the reading of the upload, with the system's error, and no photo file is left behind.
TEST_F(PhotoTest, AnUnreadableUploadIsReportedAsReading) {
    MultipartForm f = form(std::string(4096, 'p'), 16);
    ASSERT_TRUE(f.files[0].spilled());
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) fs::remove(e.path());

    PhotoResult res = storePhoto(f.files[0], {.subdir = "x", .base = "p_2", .ext = ".png"});
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.failed, PhotoStep::Read);
    EXPECT_TRUE(res.error.starts_with("open " + (root_ / "tmp").string() + "/")) << res.error;
    EXPECT_TRUE(res.error.ends_with(": no such file or directory")) << res.error;
    EXPECT_EQ(uploads(), 0u);
}

// A directory that cannot be made, whoever runs the test: a path under a regular file.
// Nothing is created and the error names the step and the system's reason.
TEST_F(PhotoTest, AnUnwritableDirectoryIsReportedAsTheDirectory) {
    MultipartForm f = form("bytes", MiB);
    struct Case {
        const char* file;  // made a regular file first
        std::string_view subdir;
        const char* error;
    };
    const Case cases[] = {
        {"uploads", "", "mkdir uploads: not a directory"},
        {"uploads/x", "x", "mkdir uploads/x: not a directory"},
        {"uploads/x", "x/y", "mkdir uploads/x/y: not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::string(c.subdir));
        fs::remove_all(root_ / "uploads");
        fs::create_directories((root_ / c.file).parent_path());
        std::ofstream(root_ / c.file) << "a file";
        PhotoResult res = storePhoto(f.files[0], {.subdir = c.subdir, .base = "p_3", .ext = ".jpg"});
        EXPECT_FALSE(res.ok());
        EXPECT_EQ(res.failed, PhotoStep::Directory);
        EXPECT_EQ(res.error, c.error);
        EXPECT_TRUE(fs::is_regular_file(root_ / c.file));
        if (fs::is_directory(root_ / "uploads")) {
            EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "uploads"), fs::directory_iterator{}), 1);
        }
    }
}

}  // namespace
}  // namespace pawlert::store
