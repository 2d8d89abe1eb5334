/*
 * Tests parseMultipart, which reads a multipart/form-data request into a MultipartForm of field
 * values and file parts. File bytes stay in memory up to an allowance shared by the whole form,
 * and any part past it is spilled to a temporary file that lives as long as the form. The fixture
 * gives each test its own temporary directory, so tests can count what spilling leaves behind. The
 * cases cover well-formed bodies, spilling and moving a form, malformed bodies that must leave
 * nothing, and formValue, which prefers the query string over the form.
 */
#include "core/multipart.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pawlert {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Points TMPDIR at a fresh directory so each test can see exactly which temporary files exist.
class MultipartTest : public ::testing::Test {
protected:
    // Keeps the previous TMPDIR so TearDown can restore it. mkdtemp replaces the XXXXXX in place,
    // so it gets the string's writable buffer, and dir_ is read from tmpl only after the call.
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        std::string tmpl = (fs::temp_directory_path() / "multipart-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    // Restores TMPDIR, or unsets it if there was none, so later tests see the environment as it
    // was. Then deletes the directory and anything left in it.
    void TearDown() override {
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    // Counts only the entries directly inside the test directory; it does not look into
    // subdirectories.
    std::size_t tempFiles() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
    }

    fs::path dir_;
    std::optional<std::string> oldTmp_;
};

// Builds a POST request with only a Content-Type header and an in-memory body. The query string is
// used only by the formValue test.
Request makeRequest(std::string contentType, std::string body, std::string query = "") {
    Request r;
    r.method = "POST";
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.body = Body::fromString(std::move(body));
    r.rawQuery = std::move(query);
    return r;
}

struct WantFile {
    std::string field, filename, contentType, content;
};

TEST_F(MultipartTest, ReadsWellFormedBodies) {
    struct Case {
        const char* label;
        std::string contentType, body;
        Pairs values;
        std::vector<WantFile> files;
    };
    const std::string ct = "multipart/form-data; boundary=XyZ";
    // First case: preamble and epilogue are ignored, header names match in any case, and a
    // delimiter line may end in spaces. A CRLF inside a value is kept, and a repeated name keeps
    // both values in order. Second case: in this CRLF body, near-delimiters stay in the content,
    // including a delimiter preceded only by a bare LF.
    const Case cases[] = {
        {"fields, preamble and epilogue",
         ct,
         "preamble line\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\nthere"
         "\r\n--XyZ\r\ncontent-disposition: form-data; name=\"title\"\r\n\r\n\r\n--XyZ  \r\n"
         "Content-Disposition: form-data; name=\"n\"\r\n\r\n42\r\n--XyZ--\r\nepilogue",
         {{"title", "Hello\r\nthere"}, {"title", ""}, {"n", "42"}},
         {}},
        {"file with near-delimiters in its content",
         ct,
         "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"cat.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n\r\n--XyZx\r\n--Xy\n--XyZ\r\n--XyZ--",
         {},
         {{"image", "cat.jpg", "image/jpeg", "\r\n--XyZx\r\n--Xy\n--XyZ"}}},
        {"quoted boundary and media type in capitals",
         "Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"",
         "--a b:c\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--a b:c--\r\n",
         {{"k", "v"}},
         {}},
        {"file name keeps only the last path element",
         ct,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"C:/Users/me/photo.png\"\r\n\r\n1"
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"; filename=\"../../etc/passwd\"\r\n\r\n2"
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"d\"; filename=\"dir/\"\r\n\r\n3"
         "\r\n--XyZ--",
         {},
         {{"a", "photo.png", "", "1"}, {"b", "passwd", "", "2"}, {"q\"d", "dir", "", "3"}}},
        {"bare LF line breaks",
         ct,
         "--XyZ\nContent-Disposition: form-data; name=\"k\"\n\nline\nbreak\n--XyZ\n"
         "Content-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\n\ndata\n--XyZ--\n",
         {{"k", "line\nbreak"}},
         {{"f", "x.txt", "", "data"}}},
        {"unnamed part skipped, empty filename is a field",
         ct,
         "--XyZ\r\nContent-Disposition: form-data\r\n\r\nignored\r\n--XyZ\r\n"
         "Content-Disposition: attachment; name=\"x\"\r\n\r\nignored\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nplain\r\n--XyZ--",
         {{"f", "plain"}},
         {}},
        {"closing delimiter only", ct, "--XyZ--", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MultipartForm form;
        // The 10 MiB allowance keeps every file here in memory, which the spilled() checks and the
        // final file count confirm.
        ASSERT_EQ(parseMultipart(makeRequest(c.contentType, c.body), 10 * MiB, form), "");
        EXPECT_EQ(form.values, c.values);
        ASSERT_EQ(form.files.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const FilePart& f = form.files[i];
            EXPECT_EQ(f.field, c.files[i].field);
            EXPECT_EQ(f.filename, c.files[i].filename);
            EXPECT_EQ(f.contentType, c.files[i].contentType);
            EXPECT_EQ(f.bytes(), c.files[i].content);
            EXPECT_EQ(f.size(), c.files[i].content.size());
            EXPECT_FALSE(f.spilled());
        }
    }
    EXPECT_EQ(tempFiles(), 0u);
}

// Builds one file part whose filename is the field name plus ".bin". It ends with CRLF, so the
// next delimiter or the closing one can follow directly.
std::string filePart(std::string_view field, std::string_view content) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
           std::string(field) + ".bin\"\r\n\r\n" + std::string(content) + "\r\n";
}

// Seeks to the start first, so the whole file is returned whatever the descriptor's current
// offset. Reading stops when read returns zero or an error.
std::string readFd(int fd) {
    std::string out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(MultipartTest, LargeFilesSpillToTemporaryFilesRemovedWithTheForm) {
    // Content full of delimiter look-alikes and every byte value, crossing read chunks.
    std::string big;
    // Every 97th step inserts text that starts like a "B" delimiter but continues with "-x" or
    // "z". The other steps add one byte from the index cast to char, until at least 100 KiB.
    for (std::size_t i = 0; big.size() < 100 * 1024; ++i)
        big += i % 97 == 0 ? std::string("\r\n--B-x\r\n--Bz") : std::string(1, static_cast<char>(i));
    const std::string small(600, 's'), second(600, 't');
    const std::string raw = filePart("small", small) + filePart("second", second) + filePart("big", big) + "--B--\r\n";

    Request r = makeRequest("multipart/form-data; boundary=B", "");
    r.body = Body();
    // After this append the roughly 100 KiB body is on disk, as the next assertion checks. The
    // parser therefore reads the request from a file, in chunks, rather than from a string.
    ASSERT_TRUE(r.body.append(raw.data(), raw.size(), 4096));  // the request body itself on disk
    ASSERT_TRUE(r.body.spilled());
    {
        MultipartForm form;
        // With a 1024-byte allowance, "small" (600) fits, but "second" would bring the total to
        // 1200 and spills. "big" spills too, which gives the two temporary files counted below.
        ASSERT_EQ(parseMultipart(r, 1024, form), "");
        ASSERT_EQ(form.files.size(), 3u);
        // The in-memory allowance is shared by the whole form: only the first 600 bytes fit.
        EXPECT_FALSE(form.file("small")->spilled());
        EXPECT_TRUE(form.file("second")->spilled());
        const FilePart* f = form.file("big");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->spilled());
        EXPECT_EQ(f->size(), big.size());
        EXPECT_EQ(f->bytes(), big);
        EXPECT_EQ(tempFiles(), 2u);

        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(f->copyTo(fileno(out)), "");
        EXPECT_EQ(readFd(fileno(out)), big);
        // Copying an in-memory part into the same descriptor also succeeds; its bytes land after
        // those of "big".
        EXPECT_EQ(form.file("small")->copyTo(fileno(out)), "");
        std::fclose(out);

        // Moving the form hands its temporary files over without removing or copying them, so the
        // count stays 2. Leaving the scope destroys both forms and removes both files.
        MultipartForm moved = std::move(form);
        EXPECT_EQ(moved.file("second")->bytes(), second);
        EXPECT_EQ(tempFiles(), 2u);
    }
    EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MultipartTest, MalformedBodiesFailWithoutLeavingFiles) {
    const std::string ct = "multipart/form-data; boundary=B";
    // A 4096-byte file is over the 1024 allowance, so it is on disk before the error found later
    // in the body. The zero-file check then shows that a failed parse removes it.
    const std::string spilling = filePart("f", std::string(4096, 'x'));
    std::string manyParts;
    // 1001 tiny parts: the body is only a few tens of KiB, so it is the part count that gets it
    // rejected.
    for (int i = 0; i < 1001; ++i) manyParts += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
    manyParts += "--B--";
    struct Case {
        const char* label;
        std::string contentType, body, error;
    };
    const Case cases[] = {
        {"JSON content type", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
        {"no content type", "", "", "request Content-Type isn't multipart/form-data"},
        {"mixed multipart", "multipart/mixed; boundary=B", "--B--", "request Content-Type isn't multipart/form-data"},
        {"unterminated quoted boundary", "multipart/form-data; boundary=\"B", "--B--",
         "request Content-Type isn't multipart/form-data"},
        {"missing boundary", "multipart/form-data", "--B--", "no multipart boundary param in Content-Type"},
        {"empty body", ct, "", "multipart: NextPart: EOF"},
        {"garbage", ct, "this is not a form\r\n", "multipart: NextPart: EOF"},
        {"truncated spilled file", ct, spilling.substr(0, spilling.size() - 100), "unexpected EOF"},
        {"no closing delimiter", ct, spilling + "--B", "multipart: NextPart: EOF"},
        {"headers cut off", ct, spilling + "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n", "unexpected EOF"},
        {"header line without colon", ct, spilling + "--B\r\nnot a header\r\n\r\nv\r\n--B--",
         "malformed MIME header line"},
        {"text after a delimiter", ct, spilling + "--B junk\r\n--B--", "multipart: expecting a new Part"},
        {"oversized header block", ct, spilling + "--B\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n\r\n--B--",
         "multipart: message too large"},
        {"field over the memory budget", ct,
         spilling + "--B\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(11 * MiB, 'v') +
             "\r\n--B--",
         "multipart: message too large"},
        {"too many parts", ct, manyParts, "multipart: message too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MultipartForm form;
        // Besides the exact error text, every failure must leave no values and no files in the
        // form.
        EXPECT_EQ(parseMultipart(makeRequest(c.contentType, c.body), 1024, form), c.error);
        EXPECT_TRUE(form.values.empty());
        EXPECT_TRUE(form.files.empty());
        EXPECT_EQ(tempFiles(), 0u);
    }
}

TEST_F(MultipartTest, QueryValueWinsOverFormField) {
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n9\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n\r\nfrom form\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n\r\nsecond\r\n--B--\r\n";
    Request r = makeRequest("multipart/form-data; boundary=B", body, "user_id=3&empty=");
    MultipartForm form;
    ASSERT_EQ(parseMultipart(r, MiB, form), "");
    EXPECT_EQ(formValue(r, form, "user_id"), "3");
    // Of the two "note" fields, the first one is returned.
    EXPECT_EQ(formValue(r, form, "note"), "from form");
    EXPECT_EQ(formValue(r, form, "empty"), "");  // present in the query, so the form is not consulted
    EXPECT_EQ(formValue(r, form, "absent"), "");
    // A plain field is not a file, so looking it up as a file gives nullptr.
    EXPECT_EQ(form.file("user_id"), nullptr);
}

}  // namespace
}  // namespace pawlert
