// The authentication paths: codes sent and checked, sessions, bearers and sign-out.
#include <gmock/gmock.h>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t minute_ms = 60'000;

class AuthTest : public ServiceTest {
  protected:
    HttpReply send_code(const std::string& email) {
        return client.post(auth("email-otp/send-verification-otp"),
                           nlohmann::json{{"email", email}, {"type", "sign-in"}}.dump());
    }
    HttpReply sign_in_with(const std::string& email, const std::string& code) {
        return client.post(auth("sign-in/email-otp"), nlohmann::json{{"email", email}, {"otp", code}}.dump());
    }
    // The code of the newest mail, after a send that must succeed.
    std::string fresh_code(const std::string& email) {
        auto sent = send_code(email);
        EXPECT_EQ(sent.status, 200) << sent.body;
        return client.latest_code(email);
    }
    static std::string wrong_code(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
    std::string query(const std::string& sql, const std::vector<std::string>& parameters) {
        return query_value(service(), sql, parameters);
    }
};

TEST_F(AuthTest, SignsInWithTheMailedCodeKeptOnlyHashed) {
    std::string typed = "Mixed-" + unique_email("case");
    std::string email = typed;
    std::transform(email.begin(), email.end(), email.begin(), ::tolower);
    auto sent = send_code(typed);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.json(), (nlohmann::json{{"success", true}}));
    auto mail = client.mail_to(email);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["to"], email);
    std::string code = client.latest_code(email);

    // A salted SHA-256 stands for the code; the code itself, or its plain hash, is nowhere.
    EXPECT_EQ(query("SELECT code_hash = sha256(salt || convert_to($2, 'UTF8')) AND code_hash <> "
                    "sha256(convert_to($2, 'UTF8')) FROM sync_data.login_codes WHERE email = $1",
                    {email, code}),
              "t");

    auto signed_in = sign_in_with(typed, code);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    auto user = signed_in.json()["user"];
    EXPECT_EQ(user["email"], email) << "the address as the service keeps it";
    std::string id = user["id"];
    std::string set_cookie = signed_in.header("Set-Cookie");
    std::string name = set_cookie.substr(0, set_cookie.find('='));
    EXPECT_GE(name.size(), 14u);
    EXPECT_TRUE(name.ends_with(".session_token")) << set_cookie;
    EXPECT_THAT(set_cookie, HasSubstr("; HttpOnly"));
    EXPECT_THAT(set_cookie, HasSubstr("; Secure"));
    std::string value = set_cookie.substr(name.size() + 1, set_cookie.find(';') - name.size() - 1);
    ASSERT_THAT(value, StartsWith(id + "."));
    // Only the SHA-256 of the cookie's secret is stored.
    EXPECT_EQ(query("SELECT count(*) FROM sync_data.sessions WHERE account_id = $1::uuid AND token_hash = "
                    "sha256(convert_to($2, 'UTF8'))",
                    {id, value.substr(id.size() + 1)}),
              "1");

    // Used up by the sign-in.
    expect_refusal(sign_in_with(email, code), 400, "INVALID_OTP");
    // The next sign-in of the address, a minute later, is the same account.
    client.set_clock_offset(minute_ms + 1000);
    auto again = sign_in_with(email, fresh_code(email));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["user"]["id"], id);
}

TEST_F(AuthTest, RefusesWrongCodesAndEndsACodeAfterFiveTries) {
    std::string email = unique_email("tries");
    expect_refusal(sign_in_with(email, "123456"), 400, "INVALID_OTP");

    std::string code = fresh_code(email);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expect_refusal(sign_in_with(email, wrong_code(code)), 400, "INVALID_OTP");
    }
    expect_refusal(sign_in_with(email, "12345"), 429, "TOO_MANY_ATTEMPTS");
    // Even the right code opens nothing now.
    expect_refusal(sign_in_with(email, code), 429, "TOO_MANY_ATTEMPTS");

    client.set_clock_offset(minute_ms + 1000);
    EXPECT_EQ(sign_in_with(email, fresh_code(email)).status, 200);
}

TEST_F(AuthTest, TriesAtTheSameTimeCountOneByOne) {
    std::string email = unique_email("parallel-tries");
    std::string code = fresh_code(email);
    auto statuses = at_once<int>(8, [&](ServiceClient& own, int) {
        return own
            .post(auth("sign-in/email-otp"),
                  nlohmann::json{{"email", email}, {"otp", wrong_code(code)}}.dump())
            .status;
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 4);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 4);
    expect_refusal(sign_in_with(email, code), 429, "TOO_MANY_ATTEMPTS");
}

TEST_F(AuthTest, ACodeLivesTenMinutes) {
    std::string early = unique_email("still-valid");
    std::string early_code = fresh_code(early);
    std::string late = unique_email("expired");
    std::string late_code = fresh_code(late);
    client.set_clock_offset(10 * minute_ms - 10'000);
    EXPECT_EQ(sign_in_with(early, early_code).status, 200);
    client.set_clock_offset(10 * minute_ms + 1000);
    expect_refusal(sign_in_with(late, late_code), 400, "OTP_EXPIRED");
}

TEST_F(AuthTest, SendsOneCodeAMinute) {
    std::string email = unique_email("resend");
    std::string first = fresh_code(email);
    auto again = send_code(email);
    expect_refusal(again, 429, "TOO_MANY_ATTEMPTS");
    int retry_after = std::stoi(again.header("Retry-After"));
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 60);
    EXPECT_EQ(client.mail_to(email).size(), 1u);

    client.set_clock_offset(minute_ms + 1000);
    std::string second = fresh_code(email);
    EXPECT_EQ(client.mail_to(email).size(), 2u);
    if (second != first) expect_refusal(sign_in_with(email, first), 400, "INVALID_OTP");
    EXPECT_EQ(sign_in_with(email, second).status, 200);
}

TEST_F(AuthTest, SendsAtTheSameTimeMailOneCode) {
    std::string email = unique_email("parallel-sends");
    constexpr int senders = 8;
    auto statuses = at_once<int>(senders, [&](ServiceClient& own, int) {
        return own
            .post(auth("email-otp/send-verification-otp"),
                  nlohmann::json{{"email", email}, {"type", "sign-in"}}.dump())
            .status;
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), senders - 1);
    EXPECT_EQ(client.mail_to(email).size(), 1u);
}

TEST_F(AuthTest, RefusesRequestsThatAreNotASendOrASignIn) {
    std::string long_address = std::string(243, 'a') + "@example.com";  // 255 bytes
    struct Case {
        const char* id;
        std::string path;
        std::string body;
        std::string content_type;
        int status;
        const char* code;
    } cases[] = {
        {"no-at-sign", "email-otp/send-verification-otp", R"({"email":"nobody","type":"sign-in"})",
         "application/json", 400, "INVALID_EMAIL"},
        {"space-inside", "email-otp/send-verification-otp", R"({"email":"a b@example.com","type":"sign-in"})",
         "application/json", 400, "INVALID_EMAIL"},
        {"angle-brackets", "email-otp/send-verification-otp",
         R"({"email":"<a>@example.com","type":"sign-in"})", "application/json", 400, "INVALID_EMAIL"},
        {"line-break", "email-otp/send-verification-otp",
         R"({"email":"a@example.com\r\nBcc: b@c","type":"sign-in"})", "application/json", 400,
         "INVALID_EMAIL"},
        {"too-long", "email-otp/send-verification-otp",
         nlohmann::json{{"email", long_address}, {"type", "sign-in"}}.dump(), "application/json", 400,
         "INVALID_EMAIL"},
        {"other-type", "email-otp/send-verification-otp", R"({"email":"a@example.com","type":"sign-up"})",
         "application/json", 400, "INVALID_ARGUMENTS"},
        {"no-type", "email-otp/send-verification-otp", R"({"email":"a@example.com"})", "application/json",
         400, "INVALID_ARGUMENTS"},
        {"extra-member", "email-otp/send-verification-otp",
         R"({"email":"a@example.com","type":"sign-in","x":1})", "application/json", 400, "INVALID_ARGUMENTS"},
        {"number-address", "email-otp/send-verification-otp", R"({"email":5,"type":"sign-in"})",
         "application/json", 400, "INVALID_ARGUMENTS"},
        {"not-json", "email-otp/send-verification-otp", "email=a@example.com", "application/json", 400,
         "INVALID_JSON"},
        {"array", "sign-in/email-otp", R"([])", "application/json", 400, "INVALID_ARGUMENTS"},
        {"zero-byte-after-the-body", "sign-out", std::string("{}\0anything", 11), "application/json", 400,
         "INVALID_JSON"},
        {"form", "sign-in/email-otp", R"({"email":"a@example.com","otp":"123456"})", "text/plain", 415,
         "UNSUPPORTED_MEDIA_TYPE"},
        {"code-as-number", "sign-in/email-otp", R"({"email":"a@example.com","otp":123456})",
         "application/json", 400, "INVALID_ARGUMENTS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_refusal(client.post(auth(c.path), c.body, {}, c.content_type), c.status, c.code);
    }
    EXPECT_TRUE(client.mail_to("a@example.com").empty());
    EXPECT_TRUE(client.mail_to(long_address).empty());
}

TEST_F(AuthTest, SessionGivesBearersUntilSignOut) {
    EXPECT_EQ(client.get(auth("get-session")).body, "null");
    EXPECT_EQ(client.get(auth("get-session"), {{"Cookie", "quorvel.session_token=not-a-session"}}).body,
              "null");
    EXPECT_EQ(client
                  .get(auth("get-session"), {{"Cookie",
                                              "quorvel.session_token=5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e."
                                              "QMgnTL2qZqMbqcWvayU2P-slUGmBZ3XXmZwRZK2Z4_c"}})
                  .body,
              "null");
    expect_refusal(client.get(auth("token")), 401, "UNAUTHORIZED");

    Account account = sign_in(client, unique_email("session"));
    auto session = client.get(auth("get-session"), {{"Cookie", "other=1; " + account.cookie}});
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(session.json()["user"], (nlohmann::json{{"id", account.id}, {"email", account.email}}));

    auto claims = bearer_claims(account.bearer);
    EXPECT_EQ(claims["sub"], account.id);
    EXPECT_EQ(claims["role"], "authenticated");
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 900);

    // Anonymous bearers need no session and name none.
    auto anonymous = client.get(auth("token/anonymous"));
    ASSERT_EQ(anonymous.status, 200) << anonymous.body;
    auto anonymous_claims = bearer_claims(anonymous.json()["token"]);
    EXPECT_EQ(anonymous_claims["role"], "anonymous");
    EXPECT_FALSE(anonymous_claims.contains("sid"));
    EXPECT_NE(anonymous_claims["sub"], account.id);
    EXPECT_GE(anonymous_claims["exp"].get<std::int64_t>() - anonymous_claims["iat"].get<std::int64_t>(),
              3000);

    auto signed_out = client.post(auth("sign-out"), "{}", {{"Cookie", account.cookie}});
    ASSERT_EQ(signed_out.status, 200) << signed_out.body;
    std::string cleared = signed_out.header("Set-Cookie");
    EXPECT_THAT(cleared, StartsWith("quorvel.session_token=;"));
    EXPECT_THAT(cleared, HasSubstr("Max-Age=0"));
    EXPECT_EQ(client.get(auth("get-session"), {{"Cookie", account.cookie}}).body, "null");
    expect_refusal(client.get(auth("token"), {{"Cookie", account.cookie}}), 401, "UNAUTHORIZED");
    // The bearers of the session end with it, before their own expiry.
    expect_refusal(call_sync(client, account, "head", nlohmann::json::object()), 401, "SESSION_ENDED");
    // Signing out without a session is no error.
    EXPECT_EQ(client.post(auth("sign-out"), "{}").status, 200);
}

TEST_F(AuthTest, ASessionInUseStaysAndAnIdleOneEnds) {
    Account used = sign_in(client, unique_email("used"));
    Account idle = sign_in(client, unique_email("idle"));
    constexpr std::int64_t day_ms = 86'400'000;
    client.set_clock_offset(20 * day_ms);
    EXPECT_NE(client.get(auth("get-session"), {{"Cookie", used.cookie}}).body, "null");
    client.set_clock_offset(40 * day_ms);
    EXPECT_NE(client.get(auth("get-session"), {{"Cookie", used.cookie}}).body, "null");
    EXPECT_EQ(client.get(auth("get-session"), {{"Cookie", idle.cookie}}).body, "null");
}

TEST_F(AuthTest, AnotherSitesPageIsRefused) {
    Account account = sign_in(client, unique_email("origin"));
    expect_refusal(
        client.get(auth("token"), {{"Cookie", account.cookie}, {"Origin", "https://evil.example"}}), 403,
        "INVALID_ORIGIN");
    expect_refusal(
        client.post(auth("sign-out"), "{}", {{"Cookie", account.cookie}, {"Origin", "https://evil.example"}}),
        403, "INVALID_ORIGIN");
    // The client's own Origin (scheme and host of the base address) passes.
    auto own = client.get(auth("token"), {{"Cookie", account.cookie}, {"Origin", service().urls[0]}});
    EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace quorvel::sync::testing
