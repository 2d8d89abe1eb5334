// Several instances on one database and one uploads folder: a password change ends the
// account's other sessions on every instance within two seconds, and a photo stored by one
// instance is served by the others.
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class InstancesTest : public ApiTest {};

TEST_F(InstancesTest, APasswordChangeEndsOtherSessionsOnEveryInstance) {
    ServerProcess& first = startServer();
    ASSERT_TRUE(first.ready());
    ServerProcess second(database());
    ASSERT_TRUE(second.ready());
    Http other(second);

    registerUser(http(), {.username = "alice", .password = "alicepass"});
    registerUser(http(), {.username = "bob"});
    Account phone = login(http(), "alice", "alicepass");
    Account tablet = login(other, "alice", "alicepass");
    Account laptop = login(other, "alice", "alicepass");
    Account bob = login(other, "bob", "secret123");
    // Every token is known, and cached, by both instances.
    for (Http* h : {&http(), &other})
        for (const Account* a : {&phone, &tablet, &laptop, &bob})
            ASSERT_EQ(h->get("/api/profile", a->auth()).status, 200);

    auto r = http().json("POST", "/api/profile/update", R"({"full_name":"Alice","password":"newpass1"})", phone.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto changed = Clock::now();

    // The other instance refuses the ended sessions within two seconds.
    for (const Account* ended : {&tablet, &laptop}) {
        Response refused;
        do {
            refused = other.get("/api/profile", ended->auth());
            if (refused.status != 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() - changed < std::chrono::seconds(5));
        expectPlainError(refused, 400, "Invalid user_id");
    }
    EXPECT_LT(Clock::now() - changed, std::chrono::seconds(2));
    for (Http* h : {&http(), &other}) {
        expectPlainError(h->get("/api/profile", tablet.auth()), 400, "Invalid user_id");
        // The session that changed the password goes on, on both instances, as do other accounts'.
        EXPECT_EQ(h->get("/api/profile", phone.auth()).status, 200);
        EXPECT_EQ(h->get("/api/profile", bob.auth()).status, 200);
    }
    // The revocation was logged once; a new login works on either instance.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM token_revocations WHERE user_id = ?", {phone.userId}), "1");
    EXPECT_EQ(login(other, "alice", "newpass1").userId, phone.userId);
}

// UPLOADS_DIR: both instances write to and serve from one folder outside their working
// directories; nothing goes to ./uploads, and no temporary file is left.
TEST_F(InstancesTest, InstancesShareTheUploadsDirectory) {
    const fs::path shared = fs::temp_directory_path() / ("pawlert-uploads-" + std::to_string(::getpid()));
    fs::remove_all(shared);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{shared};

    ServerOptions options;
    options.env["UPLOADS_DIR"] = shared.string();
    ServerProcess& first = startServer(options);
    ASSERT_TRUE(first.ready());
    ServerProcess second(database(), options);
    ASSERT_TRUE(second.ready());
    Http other(second);
    Account alice = registerAndLogin(http(), {.username = "alice"});
    Account bob = registerAndLogin(other, {.username = "bob"});

    // A picture through each instance, each served by both.
    std::vector<std::string> urls;
    for (auto [h, who] : {std::pair{&http(), &alice}, std::pair{&other, &bob}}) {
        std::string content = "picture through " + std::to_string(urls.size());
        auto r = h->multipart("/api/profile/upload-image", {{"file", content, "me.jpg"}}, who->auth());
        ASSERT_EQ(r.status, 200) << r.body;
        std::string url(boost::json::parse(r.body).at("image_url").as_string());
        ASSERT_TRUE(url.starts_with("/uploads/profile_")) << url;
        EXPECT_EQ(readFile((shared / url.substr(std::string("/uploads/").size())).string()), content);
        for (Http* reader : {&http(), &other}) {
            Response served = reader->get(url);
            EXPECT_EQ(served.status, 200) << url;
            EXPECT_EQ(served.body, content) << url;
        }
        urls.push_back(url);
    }
    for (const auto& e : fs::directory_iterator(shared))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    EXPECT_FALSE(fs::exists(first.uploadsDir()));
    EXPECT_FALSE(fs::exists(second.uploadsDir()));
}

}  // namespace
}  // namespace apitest
