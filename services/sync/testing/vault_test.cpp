// "vault" and "head" of "clipboard_sync_v3".
#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// Checks that an account's vault keeps the first "check" it is given, and that "head" reports the
// account's two cursors. Both go through call_sync to the running service. A "vault" call with an
// empty object only reads, while one with a "check" member tries to store; either way the answer
// carries the value now kept, or null if there is none. The tests therefore compare answers with
// what was sent, and read again after refusals to see that nothing was kept.
const nlohmann::json read_request = nlohmann::json::object();

class VaultTest : public ServiceTest {
  protected:
    // GoogleTest builds a new fixture for each test, so every test starts with an account whose
    // vault is empty.
    Account account = sign_in(client, unique_email("vault"));

    // A wrong status is recorded without stopping the test, as ASSERT_EQ can't be used in a
    // function that returns a value.
    nlohmann::json vault(const nlohmann::json& data, const Account& who) {
        auto reply = call_sync(client, who, "vault", data);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["check"];
    }
    nlohmann::json store(const nlohmann::json& check) { return vault({{"check", check}}, account); }
};

TEST_F(VaultTest, TheFirstValueStaysForGood) {
    EXPECT_TRUE(vault(read_request, account).is_null());
    auto first = sample_envelope();
    auto second = sample_envelope();
    EXPECT_EQ(store(first), first);
    // Sending another value is no error: the call succeeds and answers with the one kept, which is
    // how a late device learns of it.
    EXPECT_EQ(store(second), first);
    EXPECT_EQ(vault(read_request, account), first);
    // Other sessions and a day later see the same.
    client.set_clock_offset(86'400'000);
    Account again = sign_in(client, account.email);
    EXPECT_EQ(vault({{"check", second}}, again), first);
    // Each account has its own.
    Account other = sign_in(client, unique_email("other-vault"));
    EXPECT_TRUE(vault(read_request, other).is_null());
    // The value the first account turned down is taken here, so the first store counts per
    // account.
    EXPECT_EQ(vault({{"check", second}}, other), second);
}

TEST_F(VaultTest, StoresAtTheSameMomentAllGetTheOneThatStayed) {
    constexpr int devices = 12;
    // An account can have only one first store, so each round needs a new account to race again.
    for (int round = 0; round < 4; ++round) {
        Account fresh = sign_in(client, unique_email("race"));
        std::vector<nlohmann::json> sent(devices);
        for (auto& check : sent) check = sample_envelope();
        auto answered = at_once<nlohmann::json>(devices, [&](ServiceClient& own, int n) {
            auto reply = call_sync(own, fresh, "vault", {{"check", sent[static_cast<std::size_t>(n)]}});
            // A failed call yields its body as a JSON string, which can't equal an envelope
            // object.
            return reply.status == 200 ? reply.json()["check"] : nlohmann::json(reply.body);
        });
        SCOPED_TRACE(round);
        for (const auto& check : answered) EXPECT_EQ(check, answered[0]);
        // Twelve identical failures would pass the comparison above, but not this search among the
        // sent envelopes.
        EXPECT_NE(std::find(sent.begin(), sent.end(), answered[0]), sent.end()) << answered[0];
        EXPECT_EQ(vault(read_request, fresh), answered[0]);
        EXPECT_EQ(query_value(service(), "SELECT count(*) FROM sync_data.vaults WHERE account_id = $1::uuid",
                              {fresh.id}),
                  "1");
    }
}

TEST_F(VaultTest, RefusesChecksNoClientWouldSend) {
    auto good = sample_envelope();
    // Changes or adds one member in a copy of the good envelope, so each case has a single reason
    // to be refused.
    auto with = [&](const char* member, const nlohmann::json& value) {
        auto check = good;
        check[member] = value;
        return check;
    };
    auto without_v = good;
    without_v.erase("v");
    // Base64 turns 4 characters into 3 bytes: 20 characters make 15 bytes, one short of a 16-byte
    // tag, and 1028 make 771, well-formed but over the limit.
    struct Case {
        const char* id;
        nlohmann::json data;
    } cases[] = {
        {"check-null", {{"check", nullptr}}},
        {"check-text", {{"check", good.dump()}}},
        {"data-not-an-object", nlohmann::json::array()},
        {"data-extra-member", {{"check", good}, {"key", "x"}}},
        {"check-extra-member", {{"check", with("owner", "x")}}},
        {"no-version", {{"check", without_v}}},
        {"version-2", {{"check", with("v", 2)}}},
        {"version-text", {{"check", with("v", "1")}}},
        {"version-fraction", {{"check", with("v", 1.5)}}},
        {"nonce-15-bytes", {{"check", with("nonce", "AAAAAAAAAAAAAAAAAAAA")}}},
        {"nonce-url-alphabet", {{"check", with("nonce", "AAAAAAAAAAAAAA-_")}}},
        {"ciphertext-not-base64", {{"check", with("ciphertext", "!!!!AAAAAAAAAAAAAAAAAAAA")}}},
        {"ciphertext-shorter-than-a-tag", {{"check", with("ciphertext", "AAAAAAAAAAAAAAAAAAAA")}}},
        {"ciphertext-too-long", {{"check", with("ciphertext", std::string(1028, 'A'))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_refusal(call_sync(client, account, "vault", c.data), 400, "INVALID_ARGUMENTS");
    }
    // Since a first value stays, a refused check that was kept would show here.
    EXPECT_TRUE(vault(read_request, account).is_null());
}

TEST_F(VaultTest, AFullQuotaRefusesTheFirstStore) {
    client.hook("quota", {{"account", account.id}, {"bytes", 16}});
    auto over = call_sync(client, account, "vault", {{"check", sample_envelope()}});
    expect_refusal(over, 507, "QUOTA_REACHED");
    EXPECT_EQ(over.json()["message"], "Cloud quota reached");
    // Lifts the account's own limit first, so that the next refusal can come only from the storage
    // switch. Status and code are the same for both; the message tells them apart.
    client.hook("quota", {{"account", account.id}, {"bytes", nullptr}});

    client.hook("storage", {{"closed", true}});
    auto closed = call_sync(client, account, "vault", {{"check", sample_envelope()}});
    expect_refusal(closed, 507, "QUOTA_REACHED");
    EXPECT_EQ(closed.json()["message"], "Project cloud quota reached");
    // Reading needs no room.
    EXPECT_TRUE(vault(read_request, account).is_null());
    // The switch holds for all accounts, so it must be opened again for other tests as well as for
    // the store below.
    client.hook("storage", {{"closed", false}});

    auto check = sample_envelope();
    EXPECT_EQ(store(check), check);
}

TEST_F(VaultTest, HeadGivesTheAccountsCursors) {
    auto head = call_sync(client, account, "head", nlohmann::json::object());
    ASSERT_EQ(head.status, 200) << head.body;
    EXPECT_EQ(head.json(), (nlohmann::json{{"cursor", "0"}, {"liveCursor", "0"}}));

    // Sets the cursors directly in the table, to different numbers so that a mix-up of the two
    // would show. They come back as decimal strings.
    query_value(
        service(),
        "UPDATE sync_data.accounts SET event_cursor = 41, live_cursor = 40 WHERE account_id = $1::uuid",
        {account.id});
    EXPECT_EQ(call_sync(client, account, "head", nlohmann::json::object()).json(),
              (nlohmann::json{{"cursor", "41"}, {"liveCursor", "40"}}));
    Account other = sign_in(client, unique_email("other-head"));
    EXPECT_EQ(call_sync(client, other, "head", nlohmann::json::object()).json()["cursor"], "0");

    // "head" takes nothing but an empty object: an extra member or an array is refused.
    expect_refusal(call_sync(client, account, "head", {{"after", "0"}}), 400, "INVALID_ARGUMENTS");
    expect_refusal(call_sync(client, account, "head", nlohmann::json::array()), 400, "INVALID_ARGUMENTS");
}

}  // namespace
}  // namespace quorvel::sync::testing
