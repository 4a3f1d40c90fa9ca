// The fault rules of the test hooks, as a client sees them.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// Sets fault rules through the admin hook, sends ordinary sync requests and checks how the replies
// are spoiled, withheld or replaced. A rule matches on path and, if given, on action, and `times`
// limits how many requests it takes. The rules belong to the service and not to a client, so they
// must be in place before the request they are meant for, and setting new ones discards the old. A
// status of 0 stands for a request that got no reply. The last test resets the service as a whole,
// which also ends the sessions of other accounts.
const std::string sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";
const nlohmann::json empty_data = nlohmann::json::object();

class HooksTest : public ServiceTest {
  protected:
    Account account = sign_in(client, unique_email("hooks"));

    void faults(const nlohmann::json& rules) { client.hook("faults", {{"rules", rules}}); }
    HttpReply head_request() { return call_sync(client, account, "head", empty_data); }
    // Counts the requests that have taken a rule, including one still being held by it, which lets
    // a test wait for a request that has not been answered.
    std::int64_t taken() {
        return client.get("/_test/faults", {{"X-Quorvel-Admin-Token", service().admin_token}})
            .json()["taken"];
    }
};

TEST_F(HooksTest, AStatusRuleAnswersInsteadOnceForItsAction) {
    // The vault call goes first on purpose: if the rule ignored `action`, that call would get the
    // 503 and use up the single time meant for the head request.
    faults({{{"path", sync_path},
             {"action", "head"},
             {"times", 1},
             {"status", 503},
             {"body", R"({"code":"X","message":"down"})"}}});
    // Another action of the same function passes.
    EXPECT_EQ(call_sync(client, account, "vault", empty_data).status, 200);
    auto faulted = head_request();
    EXPECT_EQ(faulted.status, 503);
    EXPECT_EQ(faulted.body, R"({"code":"X","message":"down"})");
    EXPECT_EQ(head_request().status, 200);
}

TEST_F(HooksTest, ByteFaultsChangeTheRealReply) {
    // The baseline for the comparisons below. They hold because nothing is published in between,
    // so an unspoiled head reply stays the same byte for byte.
    auto real = head_request();
    ASSERT_EQ(real.status, 200);

    faults({{{"path", sync_path}, {"times", 1}, {"flip", 0}}});
    auto flipped = head_request();
    EXPECT_EQ(flipped.status, 200);
    EXPECT_EQ(flipped.body.size(), real.body.size());
    // `flip` inverts every bit of the byte at that offset: '{' (0x7B) would become 0x84. The cast
    // is needed because `~` yields an int.
    EXPECT_EQ(flipped.body[0], static_cast<char>(~real.body[0]));
    // An inverted ASCII byte has its top bit set and cannot begin a JSON text, so parsing fails.
    EXPECT_TRUE(flipped.json().is_discarded());

    faults({{{"path", sync_path}, {"times", 1}, {"oversize", 1'048'577}}});
    auto oversized = head_request();
    EXPECT_EQ(oversized.body.size(), 1'048'577u);
    // The reply grows to one byte over 1 MiB yet parses to the same value, so a client that
    // refuses it does so for its size alone.
    EXPECT_EQ(oversized.json(), real.json());

    faults({{{"path", sync_path}, {"times", 1}, {"truncate", 5}}});
    auto truncated = head_request();
    EXPECT_EQ(truncated.status, 0) << "a reply shorter than its head promised is no reply";

    EXPECT_EQ(head_request().body, real.body);
}

TEST_F(HooksTest, ContentFaultsChangeSealedTextAndKeepTheJson) {
    std::string id = random_uuid();
    std::string text = R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + std::string(64, 'A') + "\"}";
    ASSERT_EQ(call_sync(client, account, "publish",
                        {{"data", text},
                         {"device", id},
                         {"digest", random_digest()},
                         {"historyOnly", false},
                         {"id", id},
                         {"part", 0},
                         {"parts", 1}})
                  .status,
              200);
    // Sends a new request on each call, so the same part can be fetched once through the fault and
    // once after it is used up.
    auto part = [&] { return call_sync(client, account, "part", {{"id", id}, {"part", 0}}); };

    faults({{{"path", sync_path}, {"action", "part"}, {"times", 1}, {"tamper", "data"}}});
    auto tampered = part().json();
    ASSERT_TRUE(tampered.is_object());
    std::string changed = tampered["data"];
    // The loop below indexes `changed` by the length of `text`, so the test must stop here if the
    // lengths differ.
    ASSERT_EQ(changed.size(), text.size());
    int differing = 0;
    for (std::size_t n = 0; n < text.size(); ++n) differing += changed[n] != text[n];
    EXPECT_EQ(differing, 1);

    faults({{{"path", sync_path}, {"action", "pull"}, {"times", 1}, {"shorten", "inline"}}});
    auto pulled = call_sync(client, account, "pull", {{"after", "0"}, {"originAfter", "0"}}).json();
    ASSERT_TRUE(pulled.is_object());
    // The account has published once, so the first event is that one.
    std::string shortened = pulled["events"][0]["inline"];
    EXPECT_EQ(shortened, text.substr(0, shortened.size()));
    EXPECT_LT(shortened.size(), text.size());

    // The stored text is intact: both faults altered replies on their way out and not the data.
    EXPECT_EQ(part().json()["data"], text);
}

TEST_F(HooksTest, DroppedAndStalledRequestsGetNoReply) {
    faults({{{"path", sync_path}, {"times", 1}, {"drop", true}}});
    EXPECT_EQ(head_request().status, 0);
    // A stall holds the request for 300 ms and then gives no reply, whereas the delay below ends
    // in the normal answer.
    faults({{{"path", sync_path}, {"times", 1}, {"stallMs", 300}}});
    EXPECT_EQ(head_request().status, 0);
    faults({{{"path", sync_path}, {"times", 1}, {"delayMs", 200}}});
    EXPECT_EQ(head_request().status, 200);
}

TEST_F(HooksTest, AnAfterRuleLetsTheRequestRunAndLosesItsReply) {
    auto check = sample_envelope();
    faults({{{"path", sync_path}, {"action", "vault"}, {"times", 1}, {"drop", true}, {"after", true}}});
    EXPECT_EQ(call_sync(client, account, "vault", {{"check", check}}).status, 0);
    // The rule is spent, so this call reads the vault normally. Finding `check` there proves that
    // the first request was carried out although its client saw no reply.
    EXPECT_EQ(call_sync(client, account, "vault", empty_data).json()["check"], check);
}

TEST_F(HooksTest, AStallEndsWhenTheRulesAreReplaced) {
    faults({{{"path", sync_path}, {"times", 1}, {"stallMs", 600'000}}});
    std::thread stalled([&] {
        // A client of its own, because the main thread goes on polling and setting rules through
        // `client` meanwhile.
        ServiceClient own(service());
        EXPECT_EQ(call_sync(own, account, "head", empty_data).status, 0);
    });
    // Once the request holds the rule, new rules end its stall long before its ten minutes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Replacing the rules before the request has arrived would let it through with 200, and the
    // thread's expectation of 0 would fail.
    while (taken() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must not be an ASSERT: returning early would destroy a thread that has not been joined,
    // which terminates the whole test program.
    EXPECT_EQ(taken(), 1);
    faults(nlohmann::json::array());
    stalled.join();
    EXPECT_EQ(head_request().status, 200);
}

TEST_F(HooksTest, NewRulesReplaceTheOldOnes) {
    faults({{{"path", sync_path}, {"status", 500}}});
    EXPECT_EQ(head_request().status, 500);
    client.hook("faults", {{"rules", nlohmann::json::array()}});
    EXPECT_EQ(head_request().status, 200);
    // A rule whose one fault is switched off is refused, not kept as a rule that does nothing.
    expect_refusal(client.post("/_test/faults", R"({"rules":[{"path":"/x","drop":false}]})",
                               {{"X-Quorvel-Admin-Token", service().admin_token}}),
                   400, "INVALID_ARGUMENTS");
}

// The tests before this one are done with their accounts, and the ones after make their own.
TEST_F(HooksTest, ResetGivesAFreshService) {
    // This and the next four calls each leave something for the reset to clear: a stored vault, a
    // fault rule, a clock one hour ahead, a quota of 16 bytes and closed storage.
    ASSERT_EQ(call_sync(client, account, "vault", {{"check", sample_envelope()}}).status, 200);
    faults({{{"path", sync_path}, {"status", 500}}});
    client.set_clock_offset(3'600'000);
    client.hook("quota", {{"account", nullptr}, {"bytes", 16}});
    client.hook("storage", {{"closed", true}});

    client.reset();
    EXPECT_EQ(taken(), 0);
    // Counts cannot be negative, so a sum of 0 means that all four tables are empty.
    EXPECT_EQ(query_value(service(),
                          "SELECT (SELECT count(*) FROM sync_data.accounts) + "
                          "(SELECT count(*) FROM sync_data.sessions) + "
                          "(SELECT count(*) FROM sync_data.vaults) + "
                          "(SELECT count(*) FROM sync_data.login_codes)"),
              "0");
    EXPECT_TRUE(client.mail_to(account.email).empty());
    EXPECT_EQ(query_value(service(),
                          "SELECT clock_offset_ms = 0 AND account_quota_bytes IS NULL AND NOT "
                          "storage_closed FROM sync_data.service_settings"),
              "t");
    // The old account's bearer has no session left; a new account stores its vault unhindered.
    expect_refusal(head_request(), 401, "SESSION_ENDED");
    Account fresh = sign_in(client, unique_email("after-reset"));
    auto check = sample_envelope();
    auto stored = call_sync(client, fresh, "vault", {{"check", check}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json()["check"], check);
}

}  // namespace
}  // namespace quorvel::sync::testing
