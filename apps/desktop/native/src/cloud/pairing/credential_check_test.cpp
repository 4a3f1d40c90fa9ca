/*
 * Runs check_auth_session against a local TLS server that plays the auth service. answer_token
 * sets the reply, build_pairing_snapshot gives a check its own copy to cache in, and the fixture's
 * clock decides both expiry and cache age. One test runs a table of tokens; the other counts
 * requests to show when the cache or an early answer makes one unnecessary.
 */
#include "cloud/pairing/credential_check.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/transport/testing/tls_server.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;

// Only the middle part varies: read_login_claims reads nothing but the text between the first two
// dots, so the outer parts can be fixed.
std::string jwt(const std::string& payload) {
    return "eyJhbGciOiJIUzI1NiJ9." + crypto::base64url_encode(as_bytes(payload)) + ".c2lnbmF0dXJl";
}

class CredentialCheckTest : public ::testing::Test {
  protected:
    CredentialCheckTest() {
        // The handler runs on a server thread, so it takes the mutex for the fields it shares with
        // the test. The path has to match the runtime's auth_base with "/token" added.
        server.http().Get("/neondb/auth/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++requests;
            cookie = req.get_header_value("Cookie");
            origin = req.get_header_value("Origin");
            res.set_content(body, "application/json");
        });
        server.start();
        runtime.emplace(fixture.make_runtime(testing::enabled_session(), server.endpoints()));
    }

    void answer_token(const std::string& token) {
        std::lock_guard lock(mutex);
        // Pasted in without escaping, so the token must hold no quote or backslash.
        body = R"({"token":")" + token + "\"}";
    }
    std::int64_t now_seconds() const { return fixture.world.clock.now_ms() / 1000; }
    std::string payload(std::string exp, std::string sub = testing::enabled_session().owner) {
        // exp goes in as raw JSON, which lets a case pass a quoted text, a fraction or a number
        // beyond 64 bits; an empty one leaves the member out.
        return R"({"sub":")" + sub + "\"" + (exp.empty() ? "" : R"(,"exp":)" + exp) + "}";
    }
    Result<std::optional<std::string>> check(PairingSnapshot& snapshot) {
        return check_auth_session(snapshot, runtime->endpoints, fixture.world.clock);
    }
    int request_count() {
        std::lock_guard lock(mutex);
        return requests;
    }

    testing::CloudFixture fixture;
    testing::TlsServer server;
    std::optional<CloudRuntime> runtime;
    std::mutex mutex;
    std::string body = "{}";
    std::string cookie, origin;
    int requests = 0;
};

TEST_F(CredentialCheckTest, TokensAreCheckedAndCachedShortOfTheirExpiry) {
    struct Case {
        const char* name;
        std::string token;
        std::string error;  // empty: accepted
        std::chrono::seconds cached{0};
    };
    const std::string other = "00000000-0000-4000-8000-00000000000f";
    // Accepted tokens are kept for their time left minus 30 s, at most 300 s: 3600 gives 3570 and
    // so 300, 100 gives 70, 31 gives 1, and 30 leaves nothing and is refused. An "exp" that is
    // missing or not a fitting integer reads as 0 and so as expired. The last three fail earlier,
    // in read_login_claims; the padded one because its "=" is not accepted as base64url.
    const std::vector<Case> cases{
        {"an hour ahead", jwt(payload(std::to_string(now_seconds() + 3600))), "", 300s},
        {"100 s ahead", jwt(payload(std::to_string(now_seconds() + 100))), "", 70s},
        {"31 s ahead", jwt(payload(std::to_string(now_seconds() + 31))), "", 1s},
        {"30 s ahead", jwt(payload(std::to_string(now_seconds() + 30))),
         std::string(credential_text::expired)},
        {"no exp", jwt(payload("")), std::string(credential_text::expired)},
        {"a negative exp", jwt(payload("-5")), std::string(credential_text::expired)},
        {"an exp that is no integer", jwt(payload("\"99999999999\"")), std::string(credential_text::expired)},
        {"a fractional exp", jwt(payload(std::to_string(now_seconds() + 3600) + ".5")),
         std::string(credential_text::expired)},
        {"an exp beyond 64 bits", jwt(payload("18446744073709551616")),
         std::string(credential_text::expired)},
        {"another account", jwt(payload(std::to_string(now_seconds() + 3600), other)),
         std::string(credential_text::account_changed)},
        {"no dot", "eyJzdWIiOiJ4In0", std::string(credential_text::invalid_credential)},
        {"a padded payload", "a." + crypto::base64_encode(as_bytes("{}")) + ".s", "base64"},
        {"a payload that is no JSON", "a." + crypto::base64url_encode(as_bytes("{")) + ".s", "parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_token(c.token);
        PairingSnapshot snapshot = build_pairing_snapshot(*runtime);
        auto token = check(snapshot);
        if (c.error.empty()) {
            ASSERT_TRUE(token) << token.error().message;
            EXPECT_EQ(*token, c.token);
            EXPECT_EQ(snapshot.api_token, c.token);
            // Exact only because the test clock stands still between the check and this line.
            EXPECT_EQ(snapshot.api_token_until, fixture.world.clock.monotonic_now() + c.cached);
        } else {
            ASSERT_FALSE(token);
            EXPECT_NE(token.error().message.find(c.error), std::string::npos) << token.error().message;
            EXPECT_FALSE(snapshot.api_token);
        }
    }
    EXPECT_EQ(cookie, testing::enabled_session().cookie);
    EXPECT_EQ(origin, server.origin());
}

TEST_F(CredentialCheckTest, TheCacheAndTheCasesWithoutARequest) {
    answer_token(jwt(payload(std::to_string(now_seconds() + 3600))));
    PairingSnapshot snapshot = build_pairing_snapshot(*runtime);
    ASSERT_TRUE(check(snapshot));
    // 299 s is still inside the 300 s limit; one second more reaches it, and the strict comparison
    // then fetches again.
    fixture.world.clock.advance(299s);
    ASSERT_TRUE(check(snapshot));
    EXPECT_EQ(request_count(), 1);
    fixture.world.clock.advance(1s);
    ASSERT_TRUE(check(snapshot));
    EXPECT_EQ(request_count(), 2);

    PairingSnapshot signed_out = build_pairing_snapshot(*runtime);
    signed_out.owner.clear();
    auto nobody = check(signed_out);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
    PairingSnapshot temporary = build_pairing_snapshot(*runtime);
    temporary.temporary = true;
    EXPECT_EQ(check(temporary).error().message, credential_text::temporary_device);
    EXPECT_EQ(request_count(), 2);

    // A service error passes through with its text.
    {
        std::lock_guard lock(mutex);
        body = R"({"nothing":1})";
    }
    // Built from the runtime, which the checks above never wrote to, so it has no cached token and
    // must ask the server.
    PairingSnapshot fresh = build_pairing_snapshot(*runtime);
    EXPECT_EQ(check(fresh).error().message, credential_text::no_credential);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
