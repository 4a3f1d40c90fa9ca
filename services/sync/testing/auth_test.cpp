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

// Guessing through new codes: a new code does not start the address's tries over. After the
// second code's five wrong tries the address has had its ten of the hour, and no try of the
// next codes counts or passes, the right code of a fresh one neither, until that hour is over.
TEST_F(AuthTest, TriesAcrossCodesCountForTheAddress) {
    std::string email = unique_email("guessed");
    for (int n = 0; n < 21; ++n) {
        SCOPED_TRACE(n);
        client.set_clock_offset(n * (minute_ms + 1000));
        std::string code = fresh_code(email);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            bool refused = n >= 2 || attempt == 5;
            expect_refusal(sign_in_with(email, wrong_code(code)), refused ? 429 : 400,
                           refused ? "TOO_MANY_ATTEMPTS" : "INVALID_OTP");
        }
    }
    client.set_clock_offset(21 * (minute_ms + 1000));
    expect_refusal(sign_in_with(email, fresh_code(email)), 429, "TOO_MANY_ATTEMPTS");
    client.set_clock_offset(60 * minute_ms + 1000);
    EXPECT_EQ(sign_in_with(email, fresh_code(email)).status, 200);
}

// Within any hour an address allows ten failed tries: once it has had ten, no try is checked (the
// right code neither) until the oldest of them is an hour old, and then only one more before the
// next pause, since the nine after the oldest are still within their hour. A window that started
// over each hour would check nine more at once.
TEST_F(AuthTest, TheHourOfTenTriesSlides) {
    std::string email = unique_email("sliding");
    struct Step {
        std::int64_t at_ms;
        bool new_code;
        int wrong_tries;
        bool right;  // then the right code
        std::vector<int> statuses;
    } steps[] = {
        {0, true, 1, false, {400}},
        {58 * minute_ms, true, 5, false, {400, 400, 400, 400, 429}},    // the fifth ends its code
        {59 * minute_ms + 1000, true, 4, false, {400, 400, 400, 429}},  // the tenth of the hour
        {59 * minute_ms + 30'000, false, 0, true, {429}},
        {60 * minute_ms + 2000, true, 1, false, {429}},  // checked, the first being an hour old: ten again
        {61 * minute_ms + 3000, false, 0, true, {429}},
        {62 * minute_ms + 4000, false, 0, true, {429}},
        {118 * minute_ms + 1000, true, 0, true, {200}},  // the tries at 58 minutes are an hour old
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        client.set_clock_offset(step.at_ms);
        if (step.new_code) fresh_code(email);
        std::string code = client.latest_code(email);
        std::vector<int> statuses;
        for (int n = 0; n < step.wrong_tries; ++n)
            statuses.push_back(sign_in_with(email, wrong_code(code)).status);
        if (step.right) statuses.push_back(sign_in_with(email, code).status);
        EXPECT_EQ(statuses, step.statuses);
    }
}

// After 100 failed tries in a row (ten an hour) each further failure pauses the address: the 101st
// for a minute, each next one twice as long as the one before; a sign-in ends the row.
TEST_F(AuthTest, AnAddressThatGoesOnFailingIsPausedLongerEachTime) {
    constexpr std::int64_t hour_ms = 60 * minute_ms;
    std::string email = unique_email("in-a-row");
    for (int hour = 0; hour < 10; ++hour) {
        for (int code = 0; code < 2; ++code) {
            client.set_clock_offset(hour * hour_ms + code * (minute_ms + 1000));
            std::string sent = fresh_code(email);
            for (int attempt = 0; attempt < 5; ++attempt)
                EXPECT_NE(sign_in_with(email, wrong_code(sent)).status, 200);
        }
    }
    struct Step {
        std::int64_t at_ms;  // after the tenth hour began
        bool right;
        int status;
    } steps[] = {
        {0, false, 429},                 // the 101st: paused for a minute
        {1000, false, 429},              // not counted
        {30'000, true, 429},             // nor the right code
        {minute_ms + 1000, false, 429},  // the 102nd: two minutes
        {3 * minute_ms, true, 429},
        {3 * minute_ms + 2000, true, 200},
    };
    client.set_clock_offset(10 * hour_ms);
    std::string code = fresh_code(email);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        client.set_clock_offset(10 * hour_ms + step.at_ms);
        EXPECT_EQ(sign_in_with(email, step.right ? code : wrong_code(code)).status, step.status);
    }
    client.set_clock_offset(10 * hour_ms + 8 * minute_ms);
    expect_refusal(sign_in_with(email, wrong_code(fresh_code(email))), 400, "INVALID_OTP");
}

// Case forms of an address, ASCII or not, are one account with one limit, whatever locale the
// cluster runs in, and the codes go to the account's own address. Forms that may be two mailboxes
// are two accounts with their own limits and mail: in the domain whatever IDNA keeps apart (the
// owner of "gmaıl.test" is not the owner of "gmail.test"), in the local part the dotless "ı" and "i".
TEST_F(AuthTest, CaseFormsOfAnAddressAreOneAccountAndOtherMailboxesAreNot) {
    std::string local = unique_email("fold");
    local = local.substr(0, local.find('@'));
    struct Case {
        const char* id;
        std::string first, second;
        bool one_account;
    } cases[] = {
        {"domain-umlaut", local + "@exämple.test", local + "@EXÄMPLE.test", true},
        {"domain-capital-sigma", local + "@test.οδοσ", local + "@test.ΟΔΟΣ", true},
        {"domain-decomposed", local + "@exa\xcc\x88mple-nfd.test", local + "@ex\xc3\xa4mple-nfd.test", true},
        {"domain-dotless-i", local + "@gmaıl.test", local + "@gmail.test", false},
        {"domain-sharp-s", local + "@straße.test", local + "@strasse.test", false},
        {"domain-final-sigma", local + "@οδος.test", local + "@οδοσ.test", false},
        {"domain-capital-sigma-at-the-end", local + "@test.ΟΔΟΣ", local + "@test.οδος", false},
        {"local-sharp-s", local + "-straße@example.test", local + "-STRASSE@example.test", true},
        {"local-capital-sharp-s", local + "-STRAẞE@example.test", local + "-strasse@example.test", true},
        {"local-umlaut", local + "-ä@example.test", local + "-Ä@example.test", true},
        {"local-sigma", local + "-οδος@example.test", local + "-ΟΔΟΣ@example.test", true},
        {"local-decomposed", local + "-a\xcc\x88@example.test", local + "-\xc3\xa4@example.test", true},
        {"local-dotless-i", local + "-ı@example.test", local + "-i@example.test", false},
    };
    std::int64_t offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        client.set_clock_offset(offset);
        std::string first_code = fresh_code(c.first);
        auto second_send = send_code(c.second);
        if (c.one_account) {
            expect_refusal(second_send, 429, "TOO_MANY_ATTEMPTS");
        } else {
            EXPECT_EQ(second_send.status, 200) << "a limit of its own";
        }
        auto first = sign_in_with(c.first, first_code);
        ASSERT_EQ(first.status, 200) << first.body;

        offset += minute_ms + 1000;
        client.set_clock_offset(offset);
        std::string code = c.one_account ? fresh_code(c.second) : client.latest_code(c.second);
        std::string mailed_to = client.mail_to(c.second).back()["to"];
        auto second = sign_in_with(c.second, code);
        ASSERT_EQ(second.status, 200) << second.body;
        if (c.one_account) {
            EXPECT_EQ(mailed_to, first.json()["user"]["email"]);
            EXPECT_EQ(second.json()["user"], first.json()["user"]);
        } else {
            EXPECT_EQ(second.json()["user"]["email"], mailed_to);
            EXPECT_NE(second.json()["user"]["id"], first.json()["user"]["id"]);
        }
        offset += minute_ms + 1000;
    }
}

// Addresses kept before they were folded: each moves to its fold, unless another account has that
// fold already (one address signed in under two case forms before); then both stay reachable as
// they were. One whose domain is its own fold stays where it is, apart from the domains it is not.
TEST_F(AuthTest, AddressesKeptBeforeFoldingStayReachable) {
    std::string local = unique_email("kept");
    local = local.substr(0, local.find('@'));
    struct Kept {
        std::string address;  // as lower() kept it then, key and account address alike
        std::string id = random_uuid();
    } alone{local + "-w@exÄmple.test"}, older{local + "-z@exÄmple.test"}, folded{local + "-z@exämple.test"},
        sharp{local + "-s@straße.test"};
    for (const Kept* kept : {&alone, &older, &folded, &sharp}) {
        query_value(service(),
                    "WITH a AS (INSERT INTO sync_data.accounts (account_id, email, created_at)"
                    " VALUES ($1::uuid, $2, $3::bigint) RETURNING account_id)"
                    " INSERT INTO sync_data.account_emails (email, account_id) SELECT $2, account_id FROM a",
                    {kept->id, kept->address, kept == &folded ? "2000" : "1000"});
    }
    EXPECT_EQ(query_value(service(), "SELECT sync_private.fold_kept_addresses()"), "1");
    EXPECT_EQ(query_value(service(), "SELECT sync_private.fold_kept_addresses()"), "0");

    struct Case {
        std::string typed;
        const Kept& account;
    } cases[] = {
        {local + "-W@EXÄMPLE.test", alone},  {local + "-w@exämple.test", alone},
        {local + "-z@exÄmple.test", older},  {local + "-Z@EXÄmple.test", older},
        {local + "-z@exämple.test", folded}, {local + "-z@EXäMPLE.test", folded},
        {local + "-S@STRAßE.test", sharp},
    };
    std::int64_t offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        client.set_clock_offset(offset);
        offset += minute_ms + 1000;
        auto signed_in = sign_in_with(c.typed, fresh_code(c.typed));
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        EXPECT_EQ(signed_in.json()["user"]["id"], c.account.id);
        EXPECT_EQ(signed_in.json()["user"]["email"], c.account.address);
    }
    client.set_clock_offset(offset);
    std::string other_domain = local + "-s@strasse.test";
    auto other = sign_in_with(other_domain, fresh_code(other_domain));
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_NE(other.json()["user"]["id"], sharp.id);
}

// While an install moves the kept addresses, sign-ins through the functions it replaces cannot
// write a key that the move would have folded: they wait for the install to end.
TEST_F(AuthTest, MovingKeptAddressesHoldsOffSignInsUntilTheInstallEnds) {
    DatabaseConnection install(service()), gateway(service());
    install.value("BEGIN");
    install.value("SELECT sync_private.fold_kept_addresses()");
    gateway.value("SET lock_timeout = '200ms'");
    EXPECT_EQ(gateway.value("SELECT count(*) >= 0 FROM sync_data.account_emails"), "t") << "reads go on";
    std::string email = unique_email("during-install");
    EXPECT_EQ(gateway.error_state("SELECT sync_auth.issue_code($1, '123456')", {email}), "55P03")
        << "a lock timeout";
    install.value("ROLLBACK");
    EXPECT_EQ(gateway.error_state("SELECT sync_auth.issue_code($1, '123456')", {email}), "");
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
