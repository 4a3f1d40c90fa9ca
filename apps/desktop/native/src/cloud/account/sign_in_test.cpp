// Sign-in against a loopback HTTPS server that answers as the authentication service might: what a
// reply must hold, what each outcome keeps of the session, and when the device list is emptied.
#include "cloud/account/sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "cloud/transport/testing/tls_server.hpp"
#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr const char* old_owner = "3f1e2d4c-0000-4000-8000-000000000001";  // enabled_session's
constexpr const char* session_cookie = "quorvel.session_token=fresh; Path=/; HttpOnly; Secure";

struct Reply {
    std::string body;
    bool sets_cookie = true;
    int status = 200;
};

class SignInTest : public ::testing::Test {
  protected:
    SignInTest() {
        std::filesystem::create_directories(fixture.world.data_folder());
        server.http().Post("/neondb/auth/sign-in/email-otp",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               ++requests;
                               last_body = req.body;
                               res.status = reply.status;
                               if (reply.sets_cookie) res.set_header("Set-Cookie", session_cookie);
                               res.set_content(reply.body, "application/json");
                           });
        server.http().Get(
            "/neondb/auth/get-session", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                session_cookies.push_back(req.get_header_value("Cookie"));
                res.set_content(R"({"user":{"id":")" + std::string(old_owner) + R"("}})", "application/json");
            });
        server.start();
    }

    // A state whose runtime talks to the server, with `session` (sync off) and one cached device.
    std::shared_ptr<CloudState> state_with(Secrets session) {
        auto state = fixture.make_state(SyncSteps{}, std::move(session));
        auto runtime = state->runtime.lock();
        (*runtime)->endpoints = server.endpoints();
        (*runtime)->http_client =
            *HttpClient::create(blocking_client_settings(server.endpoints().trust_anchor_pem));
        (*runtime)->api_token = "cached";
        **state->devices.lock() = {
            ConnectedDevice{"d", "n", "p", "monitor", "v", false, std::nullopt, std::nullopt}};
        return state;
    }

    std::optional<Secrets> saved() {
        auto read = read_secure_session(fixture.world.files, fixture.world.protection,
                                        fixture.world.data_folder() / session_file_name,
                                        cloud_constants::environment);
        return read && *read ? std::optional<Secrets>(**read) : std::nullopt;
    }

    testing::CloudFixture fixture;
    testing::TlsServer server;
    Reply reply;
    std::atomic<int> requests{0};
    std::string last_body;
    std::mutex mutex;
    std::vector<std::string> session_cookies;  // the Cookie of each "get-session"
};

// A sign-in that fails any check changes nothing of the session: the previous account stays whole,
// its cookie and cached token included, so what goes out next is all of one account.
TEST_F(SignInTest, RepliesThatDoNotSignIn) {
    struct Case {
        const char* name;
        Reply reply;
        bool stale_cookie;  // the session holds a cookie from an earlier sign-in
        std::string error;
    };
    const std::vector<Case> cases{
        {"no user", {R"({"session":{}})"}, false, "登录未返回账号"},
        {"an id that is no text", {R"({"user":{"id":7,"email":"a@b"}})"}, false, "登录未返回账号"},
        {"no session cookie", {R"({"user":{"id":"u-2","email":"a@b"}})", false}, false, "登录未返回安全会话"},
        {"no session cookie beside a stale one",
         {R"({"user":{"id":"u-2","email":"a@b"}})", false},
         true,
         "登录未返回安全会话"},
        {"no address", {R"({"user":{"id":"u-2"}})"}, true, "邮箱无效"},
        {"an address that is no text", {R"({"user":{"id":"u-2","email":null}})"}, false, "邮箱无效"},
        {"the service's refusal",
         {R"({"code":"INVALID_OTP","message":"wrong"})", false, 400},
         true,
         "验证码无效或已过期，请重新获取"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Secrets session = testing::enabled_session();
        session.enabled = false;
        if (!c.stale_cookie) session.cookie.clear();
        auto state = state_with(session);
        reply = c.reply;
        auto runtime = state->runtime.lock();
        const Secrets before = (*runtime)->session;
        auto signed_in = sign_in_with_code(*state, **runtime, "a@b", "123456");
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error().message, c.error);
        EXPECT_EQ((*runtime)->session, before);
        EXPECT_EQ((*runtime)->api_token, "cached");
        EXPECT_EQ((*runtime)->status.state, "未登录");
        EXPECT_EQ((*state->devices.lock())->size(), 1u);
        EXPECT_FALSE(saved());
        // The next request goes out as the old account's.
        {
            std::lock_guard lock(mutex);
            session_cookies.clear();
        }
        (*runtime)->api_token.reset();
        EXPECT_TRUE(auth_request(**runtime, "get-session"));
        std::lock_guard lock(mutex);
        EXPECT_EQ(session_cookies, std::vector<std::string>{before.cookie});
    }
}

// A sign-in whose session cannot be saved keeps the previous account whole, in memory and on disk.
TEST_F(SignInTest, ASignInThatCannotBeSavedChangesNothing) {
    Secrets session = testing::enabled_session();
    session.enabled = false;
    auto state = state_with(session);
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(save_secure_session(**runtime));
    const Secrets before = (*runtime)->session;
    reply = {R"({"user":{"id":"u-2","email":"other@example.com"}})"};
    fixture.world.files.failures().fail("rename_over", 1);
    auto signed_in = sign_in_with_code(*state, **runtime, "other@example.com", "123456");
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().message, "无法保存安全会话");
    EXPECT_EQ((*runtime)->session, before);
    EXPECT_EQ((*runtime)->api_token, "cached");
    EXPECT_EQ((*state->devices.lock())->size(), 1u);
    EXPECT_EQ(saved(), before);
}

TEST_F(SignInTest, AnotherAccountDropsTheKeyAndTheListTheSameKeepsThem) {
    Secrets session = testing::enabled_session();
    session.enabled = false;
    session.temporary = TemporaryGrant{"grant-7", "t", "s", 1'900'000'000'000, 2};
    auto state = state_with(session);
    auto runtime = state->runtime.lock();
    reply = {R"({"user":{"id":"u-2","email":"Mixed@Example.com"},"token":"ignored"})"};
    auto status = sign_in_with_code(*state, **runtime, "\u3000mixed@example.com ", "012345");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(last_body, R"({"email":"mixed@example.com","otp":"012345"})");
    EXPECT_EQ(status->email, "Mixed@Example.com");  // as the service has it
    EXPECT_EQ(status->state, "已登录，等待启用同步");
    EXPECT_FALSE(status->key_ready);
    EXPECT_EQ((*runtime)->session.cookie, "quorvel.session_token=fresh");
    EXPECT_FALSE((*runtime)->session.temporary);
    EXPECT_FALSE((*runtime)->api_token);
    EXPECT_TRUE((*state->devices.lock())->empty());
    EXPECT_EQ(fixture.world.shell.count("connected_devices_changed"), 1u);
    EXPECT_EQ(fixture.world.shell.count("cloud_status_changed"), 1u);
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->owner, "u-2");

    // The same account again: the key (set here as if sync had been on) and the list stay.
    (*runtime)->session.key = *testing::enabled_session().key;
    **state->devices.lock() = {
        ConnectedDevice{"d", "n", "p", "monitor", "v", false, std::nullopt, std::nullopt}};
    ASSERT_TRUE(sign_in_with_code(*state, **runtime, "mixed@example.com", "012345"));
    EXPECT_TRUE((*runtime)->session.key);
    EXPECT_EQ((*state->devices.lock())->size(), 1u);
    EXPECT_EQ(fixture.world.shell.count("connected_devices_changed"), 1u);

    // Sync on: refused before any request.
    (*runtime)->session.enabled = true;
    const int before = requests.load();
    auto refused = sign_in_with_code(*state, **runtime, "mixed@example.com", "012345");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请先关闭同步再切换账号");
    EXPECT_EQ(requests.load(), before);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
