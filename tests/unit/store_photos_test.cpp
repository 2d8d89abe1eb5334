// The photo writer: names taken within one second, removal unless kept, a photo visible only
// once complete, the uploads directory setting, and an uploaded part that can no longer be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/multipart.hpp"
#include "core/uploads.hpp"
#include "store/photos.hpp"

namespace pawlert::store {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory (the photos go to ./uploads) with its own
// TMPDIR (where large parts are spilled).
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
        setUploadsDir("");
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

    // The names in uploads/x, hidden ones included.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (fs::exists(root_ / "uploads" / "x"))
            for (const auto& e : fs::directory_iterator(root_ / "uploads" / "x")) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The spilled part's temporary file, replaced by the caller with something else.
    fs::path spilledFile() const { return fs::directory_iterator(root_ / "tmp")->path(); }

    fs::path root_, oldCwd_;
    std::optional<std::string> oldTmp_;
};

TEST_F(PhotoTest, NamesNeverCollideAndStoredPhotosStay) {
    MultipartForm f = form("bytes", MiB);
    PhotoName name{.subdir = "x", .base = "p_1", .ext = ".jpg"};
    PhotoResult first = storePhoto(f.files[0], name);
    PhotoResult second = storePhoto(f.files[0], name);
    ASSERT_TRUE(first.ok() && second.ok()) << first.error << second.error;
    EXPECT_EQ(first.photo->url(), "/uploads/x/p_1.jpg");
    EXPECT_EQ(second.photo->url(), "/uploads/x/p_1_2.jpg");
    EXPECT_EQ(uploads(), 2u);

    first.photo.reset();
    second.photo.reset();
    EXPECT_TRUE(fs::exists(root_ / "uploads/x/p_1.jpg"));
    EXPECT_TRUE(fs::exists(root_ / "uploads/x/p_1_2.jpg"));
}

// A name already taken, by this process or another sharing the folder, is never replaced: the
// photo moves on to the next suffix. Where replacing is asked for, the old file is replaced.
TEST_F(PhotoTest, ATakenNameIsKeptUnlessReplacingIsAsked) {
    fs::create_directories(root_ / "uploads/x");
    std::ofstream(root_ / "uploads/x/p_1.jpg") << "theirs";
    MultipartForm f = form("mine", MiB);

    PhotoResult kept = storePhoto(f.files[0], {.subdir = "x", .base = "p_1", .ext = ".jpg"});
    ASSERT_TRUE(kept.ok()) << kept.error;
    EXPECT_EQ(kept.photo->url(), "/uploads/x/p_1_2.jpg");
    EXPECT_EQ(readAll(root_ / "uploads/x/p_1.jpg"), "theirs");
    EXPECT_EQ(readAll(root_ / "uploads/x/p_1_2.jpg"), "mine");

    PhotoResult replaced = storePhoto(f.files[0], {.subdir = "x", .base = "p_1", .ext = ".jpg", .exclusive = false});
    ASSERT_TRUE(replaced.ok()) << replaced.error;
    EXPECT_EQ(replaced.photo->url(), "/uploads/x/p_1.jpg");
    EXPECT_EQ(readAll(root_ / "uploads/x/p_1.jpg"), "mine");
    EXPECT_EQ(names(), (std::vector<std::string>{"p_1.jpg", "p_1_2.jpg"}));  // no temporary file left
}

// While the bytes are still arriving, the final name does not exist: a reader sees nothing
// or the whole photo. The part is read from a pipe that the test fills in two halves.
TEST_F(PhotoTest, APhotoAppearsOnlyWhenComplete) {
    MultipartForm f = form(std::string(4096, 'p'), 16);
    ASSERT_TRUE(f.files[0].spilled());
    fs::path fifo = spilledFile();
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // read-write: opening never blocks
    ASSERT_GE(writer, 0);
    PartReader source;
    ASSERT_EQ(f.files[0].open(source), "");

    PhotoResult res;
    std::thread store([&] { res = storePhoto(source, {.subdir = "x", .base = "p_4", .ext = ".jpg"}); });
    const std::string half(64 * 1024, 'a');
    EXPECT_EQ(::write(writer, half.data(), half.size()), ssize_t(half.size()));
    // Wait until the first half has been written to disk under some name.
    std::vector<std::string> during;
    for (int i = 0; i < 500; ++i) {
        during = names();
        std::error_code ec;
        if (during.size() == 1 && fs::file_size(root_ / "uploads/x" / during[0], ec) == half.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(during.size(), 1u);
    EXPECT_TRUE(!during.empty() && during[0].starts_with(".tmp-")) << (during.empty() ? "" : during[0]);
    EXPECT_FALSE(fs::exists(root_ / "uploads/x/p_4.jpg"));

    EXPECT_EQ(::write(writer, half.data(), half.size()), ssize_t(half.size()));
    ::close(writer);  // end of the part
    store.join();
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(readAll(root_ / "uploads/x/p_4.jpg"), half + half);
    EXPECT_EQ(names(), std::vector<std::string>{"p_4.jpg"});
}

// A copy that fails half-way leaves nothing behind, temporary file included: the part's file
// is replaced by a directory, which opens but cannot be read.
TEST_F(PhotoTest, AFailedCopyLeavesNothing) {
    MultipartForm f = form(std::string(4096, 'p'), 16);
    ASSERT_TRUE(f.files[0].spilled());
    fs::path spilled = spilledFile();
    fs::remove(spilled);
    fs::create_directory(spilled);

    PhotoResult res = storePhoto(f.files[0], {.subdir = "x", .base = "p_5", .ext = ".jpg"});
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.failed, PhotoStep::Copy);
    EXPECT_EQ(res.error, "Is a directory");
    EXPECT_TRUE(fs::is_directory(root_ / "uploads/x"));
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// UPLOADS_DIR: photos go to the directory set, wherever it is; their URLs stay "/uploads/...".
TEST_F(PhotoTest, TheUploadsDirectoryCanBeAnywhere) {
    fs::path shared = root_ / "shared" / "photos";
    setUploadsDir(shared.string() + "/");
    MultipartForm f = form("bytes", MiB);
    PhotoResult res = storePhoto(f.files[0], {.subdir = "x", .base = "p_6", .ext = ".png"});
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.photo->url(), "/uploads/x/p_6.png");
    EXPECT_EQ(res.photo->path(), (shared / "x/p_6.png").string());
    EXPECT_EQ(readAll(shared / "x/p_6.png"), "bytes");
    EXPECT_FALSE(fs::exists(root_ / "uploads"));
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
