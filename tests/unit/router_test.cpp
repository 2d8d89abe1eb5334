/*
 * Tests path cleaning and the Router. Exact routes take priority, prefix routes are chosen by
 * longest match, unknown paths get a plain-text 404, and unclean paths or a prefix without its
 * trailing slash get a 301. admit() must pick the body limit of the route that serving would
 * choose. The fixture registers four routes and runs each request to completion through core::run
 * before returning the filled Response.
 */
#include "core/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pawlert {
namespace {

// "." elements drop, ".." removes the element before it but never climbs above the root, and
// repeated slashes collapse. A trailing slash survives only where the input ends in "/". "..." is
// an ordinary name.
TEST(CleanPath, ResolvesLikeABrowser) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//a//b", "/a/b"},
        {"/a//", "/a/"},
        {"/a/./b/.", "/a/b"},
        {"/./", "/"},
        {"/a/../b", "/b"},
        {"/a/b/..", "/a"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/..", "/"},
        {"/../../a/", "/a/"},
        {"/a/b/", "/a/b/"},
        {"/a/.../b", "/a/.../b"},
        {"/api/tracking", "/api/tracking"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.handle("/api/tracking", named("tracking"));
        router.handle("/uploads/special", named("special"));
        // Prefix routes may be registered in any order. "/uploads/deep/" still wins over
        // "/uploads/" by length, and the exact "/uploads/special" wins over both.
        router.handlePrefix("/uploads/", named("uploads"));
        router.handlePrefix("/uploads/deep/", named("deep"));
    }

    static Handler named(std::string name) {
        // Each handler writes its own name as the body, so a test can tell which route answered.
        return answeredAtOnce([name](Response& w, const Request&) { w.body = name; });
    }

    Response serve(std::string method, std::string path, std::string rawQuery = "") {
        Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.rawQuery = std::move(rawQuery);
        Response w;
        // Set before serving, so the tests can check that 404s and redirects keep headers already
        // on the response.
        w.set("Access-Control-Allow-Origin", "*");  // as the CORS wrapper leaves it
        core::run(router.serve(w, r));
        return w;
    }

    Router router;
};

TEST_F(RouterTest, RoutesExactPathsAndLongestPrefix) {
    struct Case {
        const char* path;
        const char* handler;
    };
    const Case cases[] = {
        {"/api/tracking", "tracking"},   {"/uploads/special", "special"}, {"/uploads/", "uploads"},
        {"/uploads/a/b.jpg", "uploads"}, {"/uploads/deep/x.png", "deep"},
    };
    for (const auto& c : cases) {
        Response w = serve("GET", c.path);
        EXPECT_EQ(w.status, 200) << c.path;
        EXPECT_EQ(w.body, c.handler) << c.path;
    }
}

TEST_F(RouterTest, UnknownPathIsPlainText404KeepingEarlierHeaders) {
    // Exact routes match only exactly: a trailing slash or extra letters give 404, and "/" has no
    // route.
    for (const char* path : {"/api/tracking/", "/api/trackingx", "/nope", "/"}) {
        Response w = serve("GET", path);
        EXPECT_EQ(w.status, 404) << path;
        EXPECT_EQ(w.body, "404 page not found\n") << path;
        EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "*");
    }
}

TEST_F(RouterTest, UncleanPathRedirectsKeepingTheQuery) {
    // The Location header keeps the query as given, while the HTML body escapes &, < and >. A POST
    // redirect gets no body and no Content-Type.
    Response w = serve("GET", "/api//x/../tracking", "a=1&b=<2>");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.get("Location"), "/api/tracking?a=1&b=<2>");
    EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<a href=\"/api/tracking?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "*");

    Response post = serve("POST", "/api/./tracking");
    EXPECT_EQ(post.status, 301);
    EXPECT_EQ(post.get("Location"), "/api/tracking");
    EXPECT_EQ(post.body, "");
    EXPECT_FALSE(post.has("Content-Type"));
}

TEST_F(RouterTest, RedirectLocationIsEscaped) {
    // Decoded paths may hold bytes that must never reach a header raw: CR/LF would split
    // the header, and a leading "/\" is read by browsers as another host.
    Response w = serve("GET", "//\\evil.com/a b\r\nSet-Cookie: x/.");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.get("Location"), "/%5Cevil.com/a%20b%0D%0ASet-Cookie:%20x");
}

TEST_F(RouterTest, PrefixWithoutTrailingSlashRedirects) {
    // "/uploads" exists only as the prefix "/uploads/", so it redirects there and keeps the query.
    Response w = serve("GET", "/uploads", "v=1");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.get("Location"), "/uploads/?v=1");
}


// A route's limit applies unless it takes uploads and the request is a form, which gets 0. A Form
// route matches the media type in any case, but an ExactForm route only as written in lowercase.
// Redirected and unknown paths also get 0, as does the prefix route whose own limit is 0.
TEST(RouterAdmission, FollowsTheRouteServeWouldChoose) {
    Router router;
    Handler none = answeredAtOnce([](Response&, const Request&) {});
    router.handle("/api/login", none, {100, Uploads::None});
    router.handle("/api/report", none, {100, Uploads::Form});
    router.handle("/api/chat", none, {100, Uploads::ExactForm});
    router.handlePrefix("/uploads/", none, {0, Uploads::None});
    struct Case {
        const char* path;
        const char* contentType;
        std::uint64_t maxBody;
    };
    const Case cases[] = {
        {"/api/login", "application/json", 100},
        {"/api/login", "multipart/form-data; boundary=x", 100},  // not an upload route
        {"/api/report", "application/json", 100},
        {"/api/report", "Multipart/Form-Data; boundary=x", 0},  // uploads keep the server's limit
        {"/api/chat", "multipart/form-data; boundary=x", 0},
        {"/api/chat", "Multipart/Form-Data; boundary=x", 100},  // not a form there: its JSON limit
        {"/uploads/a.jpg", "", 0},
        {"/api//login", "", 0},  // redirected
        {"/nope", "", 0},        // 404
    };
    for (const auto& c : cases) {
        Request r;
        r.method = "POST";
        r.path = c.path;
        // An empty string in the table means no Content-Type header is sent at all.
        if (*c.contentType) r.headers.push_back({"Content-Type", c.contentType});
        Admission a = router.admit(r);
        EXPECT_EQ(a.maxBody, c.maxBody) << c.path << " " << c.contentType;
    }
}

}  // namespace
}  // namespace pawlert
