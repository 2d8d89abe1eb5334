/*
 * Tests serveFile, which answers a request for a path relative to a root directory, along with its
 * helpers for HTTP dates and content types. For each test the fixture builds a fresh temporary
 * tree that holds symlinks staying inside the root and symlinks leading out of it. Its get helper
 * builds a Request and calls serveFile; when the response carries a file body, get reads that body
 * into body so tests can compare text. The cases cover 404 replies for escapes, hidden names and
 * overlong names, security headers, a forbidden file checked in a forked child, conditional
 * requests, and single and multipart byte ranges.
 */
#include "core/static_files.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pawlert {
namespace {

namespace fs = std::filesystem;

constexpr long long kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Twenty-six letters keep the range arithmetic readable: byte n is the (n+1)th letter, and the
// length 26 shows up in every Content-Range.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kPngHead = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
    // Each of the three accepted date forms must yield the same epoch seconds.
    EXPECT_EQ(httpDate(kMtime), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        long long t = 0;
        EXPECT_TRUE(parseHttpDate(text, t)) << text;
        EXPECT_EQ(t, kMtime) << text;
    }
    // These are rejected: a zone other than GMT, the impossible date 31 February, hour 24,
    // trailing text and an unknown weekday.
    for (const char* text :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
        long long t = 0;
        EXPECT_FALSE(parseHttpDate(text, t)) << text;
    }
}

TEST(ContentType, ByExtensionThenBySniffing) {
    // The extension is matched without regard to case, so .JPG gives image/jpeg.
    EXPECT_EQ(mimeByExtension("a/photo.JPG"), "image/jpeg");
    EXPECT_EQ(mimeByExtension("x.webp"), "image/webp");
    EXPECT_EQ(mimeByExtension("notes.txt"), "text/plain; charset=utf-8");
    // An unknown extension gives an empty string, not a generic type.
    EXPECT_EQ(mimeByExtension("archive.unknownext"), "");
    // Only the last path component's extension counts, so a dot in a directory name gives no type.
    EXPECT_EQ(mimeByExtension("dir.jpg/file"), "");

    struct Case {
        std::string head;
        const char* want;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
        {kPngHead, "image/png"},
        {"GIF89a...", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"%PDF-1.7", "application/pdf"},
        {"plain words\r\n\tand tabs", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {std::string("bin\0ary", 7), "application/octet-stream"},
    };
    // A zero byte makes the head binary, while CR, LF and tab still count as text, and an empty
    // head is text.
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.want) << c.head;
}

// root/ holds photo.jpg (the alphabet), noext (PNG bytes), sub/inner.txt, symlinks to
// photo.jpg (in.jpg, relative; abs.jpg, absolute), and symlinks leading out of root: out to
// secret.txt beside root, up to root's parent.
class StaticFilesTest : public ::testing::Test {
protected:
    // mkdtemp gives each test its own directory, so tests never see each other's files, and
    // TearDown removes everything with one call.
    void SetUp() override {
        char tmpl[] = "/tmp/pawlert-static-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        fs::create_directories(root + "/sub");
        write(root + "/photo.jpg", kAlphabet);
        write(root + "/noext", kPngHead);
        write(root + "/sub/inner.txt", "inner");
        write(base + "/secret.txt", "secret");
        // Relative link targets resolve from the link's own directory: in.jpg leads to
        // root/photo.jpg and out leads to base/secret.txt.
        fs::create_symlink("photo.jpg", root + "/in.jpg");
        fs::create_symlink("../secret.txt", root + "/out");
        fs::create_symlink(root + "/photo.jpg", root + "/abs.jpg");
        // up leads to base, so up/root/photo.jpg leaves the root and comes back into it.
        fs::create_symlink("..", root + "/up");
        // Both the access and modification times are set to kMtime, so Last-Modified and the
        // conditional tests see a known value.
        struct timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(utimes((root + "/photo.jpg").c_str(), times), 0);
    }
    void TearDown() override { fs::remove_all(base); }

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    Response get(std::string_view rel, std::vector<Header> headers = {}, std::string method = "GET") {
        Request r;
        r.method = std::move(method);
        r.headers = std::move(headers);
        Response w;
        serveFile(w, r, root, rel);
        if (w.file) {  // a file body is read while the reply is written: read it here
            // A file body and an in-memory body are exclusive, so body must be empty whenever file
            // is set.
            EXPECT_TRUE(w.body.empty());
            w.body = w.file->text();
        }
        return w;
    }

    // secret.txt sits in base beside root, which puts it outside the served tree.
    std::string base, root;
};

TEST_F(StaticFilesTest, ServesFileWithTypeAndDate) {
    Response w = get("photo.jpg");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kAlphabet);
    EXPECT_EQ(w.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(w.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(w.get("Accept-Ranges"), "bytes");

    // noext has no extension, so its type can only come from sniffing its PNG bytes.
    Response sniffed = get("noext");
    EXPECT_EQ(sniffed.status, 200);
    EXPECT_EQ(sniffed.get("Content-Type"), "image/png");
    EXPECT_EQ(sniffed.body, kPngHead);

    Response nested = get("sub/inner.txt");
    EXPECT_EQ(nested.status, 200);
    EXPECT_EQ(nested.body, "inner");
}

TEST_F(StaticFilesTest, NothingOutsideTheRootNorDirectories) {
    // Each path leaves the root through dot-dot or a symlink, is empty, names a directory, or
    // names nothing; even up/root/../secret.txt, which passes through the root, must fail.
    for (const char* rel : {"../secret.txt", "sub/../../secret.txt", "out", "up/secret.txt", "up/root/../secret.txt",
                            "", "sub", "sub/", "missing.jpg", "photo.jpg/", "sub/missing"}) {
        Response w = get(rel);
        EXPECT_EQ(w.status, 404) << rel;
        EXPECT_EQ(w.body, "404 page not found\n") << rel;
        EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << rel;
    }
    // The explicit length 14 keeps the zero byte in the view, and the name must not be cut down to
    // photo.jpg at that byte.
    EXPECT_EQ(get(std::string_view("photo.jpg\0.png", 14)).status, 404);

    // Hidden names, such as a photo still being written beside its final name, are never served.
    write(root + "/.tmp-0123456789abcdef", kAlphabet);
    write(root + "/sub/.hidden.jpg", kAlphabet);
    fs::create_directories(root + "/.cache");
    write(root + "/.cache/photo.jpg", kAlphabet);
    // ./photo.jpg is refused as well, although it would resolve to a file that is otherwise
    // served.
    for (const char* rel : {".tmp-0123456789abcdef", "sub/.hidden.jpg", ".cache/photo.jpg", "./photo.jpg"}) {
        Response w = get(rel);
        EXPECT_EQ(w.status, 404) << rel;
        EXPECT_EQ(w.body, "404 page not found\n") << rel;
    }

    // Symlinks that stay inside are served, relative or absolute, also through a way out
    // that comes back in.
    for (const char* rel : {"in.jpg", "abs.jpg", "up/root/photo.jpg"}) {
        Response inside = get(rel);
        EXPECT_EQ(inside.status, 200) << rel;
        EXPECT_EQ(inside.body, kAlphabet) << rel;
    }
}

// Stored files come from users: no reply may be sniffed into, or run as, a page of ours.
TEST_F(StaticFilesTest, EveryReplyForbidsSniffingAndScripts) {
    const std::vector<Header> none;
    for (const auto& [rel, headers] : std::vector<std::pair<std::string, std::vector<Header>>>{
             {"photo.jpg", none}, {"noext", none}, {"missing.jpg", none}, {"photo.jpg", {{"Range", "bytes=1-2"}}}}) {
        Response w = get(rel, headers);
        EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff") << rel;
        EXPECT_EQ(w.get("Content-Security-Policy"), "sandbox") << rel;
    }
}

// A name longer than the file system allows cannot name a stored file: not found, not a failure.
TEST_F(StaticFilesTest, OverlongNamesAreNotFound) {
    // 300-byte components exceed the usual 255-byte name limit, and 5000 bytes exceeds the usual
    // path length limit.
    for (const std::string& rel : {std::string(300, 'a') + ".jpg", "sub/" + std::string(300, 'b'),
                                   std::string(300, 'c') + "/photo.jpg", std::string(5000, 'd')}) {
        Response w = get(rel);
        EXPECT_EQ(w.status, 404) << rel.size();
        EXPECT_EQ(w.body, "404 page not found\n") << rel.size();
    }
}

// Bodies are read from the file in pieces: a read starting anywhere gives the right bytes.
TEST_F(StaticFilesTest, FileBodyReadsInPiecesFromAnyPosition) {
    Response w;
    Request r;
    r.method = "GET";
    // Two ranges make the body that is read back the multipart reply instead of the plain file
    // bytes.
    r.headers = {{"Range", "bytes=0-1,24-"}};
    serveFile(w, r, root, "photo.jpg");
    ASSERT_TRUE(w.file);
    const std::string whole = w.file->text();
    // size() must agree with the number of bytes that text() produces.
    ASSERT_EQ(std::int64_t(whole.size()), w.file->size());
    // Small pieces split reads at odd offsets across the body, and 64 takes larger steps.
    for (std::size_t piece : {1u, 3u, 7u, 64u}) {
        std::string joined;
        // Each read starts at the current length of joined and appends at most piece bytes; a
        // return of 0 ends the loop, and a count above piece fails the test.
        for (long n; (n = w.file->read(std::int64_t(joined.size()), joined, piece)) > 0;)
            ASSERT_LE(std::size_t(n), piece);
        EXPECT_EQ(joined, whole) << piece;
    }

    ::truncate((root + "/photo.jpg").c_str(), 10);  // shrank after the length was sent
    std::string out;
    // Reading at offset 20 after the file shrank to 10 bytes returns -1 instead of short data.
    EXPECT_EQ(w.file->read(20, out, 4096), -1);
}

// Root reads every file, so the request runs in a child that first becomes user and group
// nobody (when it is root) and reports through its exit status.
TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
    fs::permissions(root + "/photo.jpg", fs::perms::none);
    constexpr auto kTraversable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(base, kTraversable);
    fs::permissions(root, kTraversable);
    fs::permissions(root + "/noext", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // kForbidden is the first enumerator and so 0, the success exit code; 10 to 13 each mark one
    // failed check, matching the parent's message.
    enum Outcome { kForbidden, kNoDrop = 10, kStatus, kBody, kReadableRefused };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so atexit handlers and buffered output copied from the
    // parent are not run or flushed a second time.
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        // Supplementary groups are dropped first, then the group, then the user, because after
        // setuid a process that is no longer root cannot change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(kNoDrop);
        Response w = get("photo.jpg");
        if (w.status != 403) ::_exit(kStatus);
        if (w.body != "403 Forbidden\n") ::_exit(kBody);
        if (get("noext").status != 200) ::_exit(kReadableRefused);  // the directory itself is open
        ::_exit(kForbidden);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kForbidden)
        << "10: privileges not dropped, 11: status not 403, 12: another body, 13: a readable file refused";
}

TEST_F(StaticFilesTest, ConditionalRequests) {
    struct Case {
        const char* method;
        const char* header;
        const char* value;
        int want;
    };
    // An exact date match and a later date both give 304, HEAD included; one second earlier gives
    // 200; an unparsable date is ignored; POST ignores the condition; and If-None-Match * matches
    // the existing file.
    const Case cases[] = {
        {"GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 304},
        {"HEAD", "If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT", 304},
        {"GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", 200},
        {"GET", "If-Modified-Since", "not a date", 200},
        {"POST", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200},
        {"GET", "If-None-Match", "*", 304},
        {"GET", "If-None-Match", "\"abc\"", 200},  // no entity tag matches; the date is then ignored
    };
    for (const auto& c : cases) {
        std::vector<Header> headers = {{c.header, c.value}};
        // Each If-None-Match case also carries a matching If-Modified-Since, so the 200 for the
        // abc tag shows that the date was not consulted.
        if (std::string_view(c.header) == "If-None-Match")
            headers.push_back({"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"});
        Response w = get("photo.jpg", headers, c.method);
        EXPECT_EQ(w.status, c.want) << c.method << ' ' << c.header << ": " << c.value;
        if (c.want == 304) {
            EXPECT_EQ(w.body, "");
            EXPECT_FALSE(w.has("Content-Type"));
            EXPECT_EQ(w.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
        }
    }
}

TEST_F(StaticFilesTest, SingleRanges) {
    struct Case {
        const char* range;
        const char* body;
        const char* contentRange;
    };
    // With 26 bytes, bytes=-3 is the last three bytes, 23 to 25; -100 covers the whole file; and
    // the end of 24-100 is cut to 25.
    const Case cases[] = {
        {"bytes=2-5", "cdef", "bytes 2-5/26"},
        {"bytes=-3", "xyz", "bytes 23-25/26"},
        {"bytes=-100", "abcdefghijklmnopqrstuvwxyz", "bytes 0-25/26"},
        {"bytes=20-", "uvwxyz", "bytes 20-25/26"},
        {"bytes=24-100", "yz", "bytes 24-25/26"},
        {"bytes= 1-1 , 30-", "b", "bytes 1-1/26"},  // the unsatisfiable part is dropped
    };
    for (const auto& c : cases) {
        Response w = get("photo.jpg", {{"Range", c.range}});
        EXPECT_EQ(w.status, 206) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        EXPECT_EQ(w.get("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(w.get("Content-Type"), "image/jpeg") << c.range;
    }
}

TEST_F(StaticFilesTest, MultipleRangesAreMultipart) {
    Response w = get("photo.jpg", {{"Range", "bytes=0-1,24-"}});
    ASSERT_EQ(w.status, 206);
    std::string_view type = w.get("Content-Type");
    const std::string_view prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string boundary(type.substr(prefix.size()));
    EXPECT_EQ(boundary.size(), 60u);
    // Each part carries its own Content-Range and the file's Content-Type, and the closing
    // delimiter ends with two extra dashes.
    const std::string want = "--" + boundary +
                             "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: image/jpeg\r\n\r\nab"
                             "\r\n--" +
                             boundary +
                             "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: image/jpeg\r\n\r\nyz"
                             "\r\n--" +
                             boundary + "--\r\n";
    EXPECT_EQ(w.body, want);
    EXPECT_FALSE(w.has("Content-Range"));
}

TEST_F(StaticFilesTest, BadOrUnsatisfiableRanges) {
    struct Case {
        const char* range;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"bytes=26-", "invalid range: failed to overlap\n", "bytes */26"},
        {"bytes=-0", "invalid range: failed to overlap\n", "bytes */26"},
        {"items=0-1", "invalid range\n", ""},
        {"bytes=5-2", "invalid range\n", ""},
        {"bytes=1", "invalid range\n", ""},
        {"bytes=-1-2", "invalid range\n", ""},
        {"bytes=x-", "invalid range\n", ""},
    };
    for (const auto& c : cases) {
        Response w = get("photo.jpg", {{"Range", c.range}});
        EXPECT_EQ(w.status, 416) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        EXPECT_EQ(w.get("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
}

TEST_F(StaticFilesTest, RangeIgnoredWhenOversizedOrIfRangeFails) {
    // Ranges adding up to more than the file: the whole file instead.
    Response big = get("photo.jpg", {{"Range", "bytes=0-20,5-25"}});
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, kAlphabet);

    // An If-Range equal to the file's date keeps the range in effect.
    Response current = get("photo.jpg", {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(current.status, 206);
    EXPECT_EQ(current.body, "a");

    // Either a later date or an entity tag makes the server drop the range and send the whole
    // file.
    for (const char* ifRange : {"Sun, 06 Nov 1994 08:49:38 GMT", "\"etag\""}) {
        Response stale = get("photo.jpg", {{"Range", "bytes=0-0"}, {"If-Range", ifRange}});
        EXPECT_EQ(stale.status, 200) << ifRange;
        EXPECT_EQ(stale.body, kAlphabet) << ifRange;
    }
}

}  // namespace
}  // namespace pawlert
