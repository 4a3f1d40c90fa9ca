// The rule that lets the service's data spread over many nodes by account (see the service
// README): every table of an account's data leads its key with account_id, and every statement
// the service's functions run on such a table names the one account it works on. The statements
// are those PostgreSQL counted while the functions ran (pg_stat_statements, nested statements);
// the database's own regular expressions read them.
#include <gmock/gmock.h>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using ::testing::IsEmpty;

// Turns text into an SQL string literal by doubling its single quotes, so it's becomes 'it''s'.
// The last test uses it to hand sample statements to the database as data.
std::string sql_text(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

class AccountFilterTest : public ServiceTest {
  protected:
    // Set by exercise_events() to the digest it published and sent by exercise_metadata() as the
    // entity, which is how the deletion there meets content that has events. Empty until
    // exercise_events() has run.
    std::string last_digest;

    // Every path of the metadata actions: begin, puts on a new entity, on its base, a stale one
    // and a deletion of content that has events, finish, pull.
    void exercise_metadata(const Account& account) {
        const std::string device = "0b6b7d8e-1111-4222-8333-444455556666";
        // Each call draws a new operation id, so two puts with the same base are separate
        // operations and not a retry of one.
        auto put = [&](const std::string& base, bool favorite, bool deleted) {
            return nlohmann::json{{"base", base},
                                  {"deleted", deleted},
                                  {"device", device},
                                  {"entity", last_digest},
                                  {"envelope", sample_envelope()},
                                  {"favorite", favorite},
                                  {"groupIds", nlohmann::json::array()},
                                  {"operation", random_uuid()},
                                  {"reason", deleted ? "explicit" : ""}};
        };
        // The bases follow the entity's revisions: "0" creates it, the first "1" builds on that,
        // the second "1" is stale because the entity has moved on, and "2" names the current state
        // for the deletion. Reordering the puts would change which path each one takes.
        for (const auto& [action, data] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"begin", {{"device", device}, {"platform", "Windows"}}},
                 {"put", put("0", true, false)},
                 {"put", put("1", true, false)},
                 {"put", put("1", false, false)},
                 {"put", put("2", false, true)},
                 {"finish", {{"device", device}}},
                 {"begin", {{"device", device}, {"platform", "Windows"}}},
                 {"pull", {{"after", "0"}}}}) {
            // The stale put is expected to answer 200 like the others. A refused call might stop
            // before some of its statements, and those would then go unexamined.
            EXPECT_EQ(call(client, account, "clipboard_metadata_v1", {{"p_action", action}, {"p_data", data}})
                          .status,
                      200)
                << action;
        }
    }

    // Every path of the event actions: a publish with its origin, its retry and a duplicate, a
    // staged upload with a part sent twice and its commit, a duplicate found while staging, and
    // the reads.
    void exercise_events(const Account& account) {
        const std::string device = "0b6b7d8e-1111-4222-8333-444455556666";
        std::string digest = random_digest();
        // Parts count from 0, and originAt differs by part: 100 for part 0, 101 for part 1.
        auto body = [&](const std::string& id, const std::string& of, int part, int parts) {
            return nlohmann::json{{"data", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})"},
                                  {"device", device},
                                  {"digest", of},
                                  {"historyOnly", false},
                                  {"id", id},
                                  {"origin", sample_envelope()},
                                  {"originAt", 100 + part},
                                  {"originDevice", device},
                                  {"part", part},
                                  {"parts", parts}};
        };
        last_digest = digest;
        std::string published = random_uuid();
        // The second entry repeats the id and is the retry; the third has a new id with the same
        // digest and is the duplicate.
        for (const auto& [action, data] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"publish", body(published, digest, 0, 1)},
                 {"publish", body(published, digest, 0, 1)},
                 {"publish", body(random_uuid(), digest, 0, 1)}}) {
            EXPECT_EQ(call_sync(client, account, action, data).status, 200);
        }
        std::string staged = random_uuid(), other = random_digest();
        // Part 1 goes twice under the same upload id, as a client would resend it. Both parts of
        // the two have arrived before the commit below.
        for (int part : {0, 1, 1})
            EXPECT_EQ(call_sync(client, account, "stage", body(staged, other, part, 2)).status, 200);
        EXPECT_EQ(
            call_sync(client, account, "commit", {{"digest", other}, {"historyOnly", false}, {"id", staged}})
                .status,
            200);
        // A new upload id with the digest published above, so the duplicate is met at the first
        // part, without a commit.
        EXPECT_EQ(call_sync(client, account, "stage", body(random_uuid(), digest, 0, 2)).status, 200);
        // The last two read the staged event, because it is the one with a part 1; the published
        // event has only part 0.
        for (const auto& [action, data] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"pull", {{"after", "0"}, {"originAfter", "0"}}},
                 {"recent", {{"after", "0"}}},
                 {"recent", {{"after", "0"}, {"before", "2"}}},
                 {"event", {{"id", staged}}},
                 {"part", {{"id", staged}, {"part", 1}}}}) {
            EXPECT_EQ(call_sync(client, account, action, data).status, 200) << action;
        }
    }
};

TEST_F(AccountFilterTest, TablesOfAnAccountAreKeyedByItFirst) {
    // Lists each ordinary table of sync_data that breaks the rule, with the first column of its
    // primary key (indkey counts from 0). The four lists are spliced in as SQL text, so they must
    // be quoted names separated by commas. A table in none of them fails all four branches and is
    // reported, which means a new table has to be put into a list; a shared one needs only some
    // primary key.
    auto strays = query_column(
        service(),
        std::string("SELECT c.relname || ' ' || coalesce(a.attname, 'has no primary key') FROM pg_class c"
                    " JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'sync_data'"
                    " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
                    " LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0]"
                    " WHERE c.relkind = 'r' AND NOT ("
                    "  (c.relname IN (") +
            account_tables +
            ") AND a.attname = 'account_id') OR"
            "  (c.relname IN (" +
            email_tables +
            ") AND a.attname = 'email') OR"
            "  (c.relname IN (" +
            pairing_tables +
            ") AND a.attname = 'pair_id') OR"
            "  (c.relname IN (" +
            shared_tables + ") AND a.attname IS NOT NULL)) ORDER BY 1");
    EXPECT_THAT(strays, IsEmpty());
}

TEST_F(AccountFilterTest, EveryStatementOfTheFunctionsNamesOneAccount) {
    // Drops the statements counted so far, so that the rows read at the end come from the calls
    // below.
    query_value(service(), "SELECT pg_stat_statements_reset()");

    // Every path of the functions there is so far, once or more.
    std::string email = unique_email("filter");
    Account account = sign_in(client, email);
    // The replies of these two posts are not checked, as they are there for the refusing paths:
    // the send follows the last one within a minute, and "x" is not the mailed code.
    client.post(auth("email-otp/send-verification-otp"),
                nlohmann::json{{"email", email}, {"type", "sign-in"}}.dump());
    client.post(auth("sign-in/email-otp"), nlohmann::json{{"email", email}, {"otp", "x"}}.dump());
    // One second past the minute between two codes, so the same address can be mailed again. This
    // sign-in finds an existing account, where the first had to create it.
    client.set_clock_offset(61'000);
    Account again = sign_in(client, email);
    client.get(auth("get-session"), {{"Cookie", again.cookie}});
    // Ends only the second session. The first must stay, because the bearer used for the calls
    // below ends with its session.
    client.post(auth("sign-out"), "{}", {{"Cookie", again.cookie}});
    client.get(auth("token/anonymous"));
    refresh_bearer(account);
    // The order matters: the first call comes before any check was sent, the second sends the
    // first check, and the third sends another when one was sent already.
    for (const nlohmann::json& data : {nlohmann::json::object(), nlohmann::json{{"check", sample_envelope()}},
                                       nlohmann::json{{"check", sample_envelope()}}}) {
        EXPECT_EQ(call_sync(client, account, "vault", data).status, 200);
    }
    EXPECT_EQ(call_sync(client, account, "head", nlohmann::json::object()).status, 200);
    // Must come before exercise_metadata(), which needs the digest this leaves in last_digest.
    exercise_events(account);
    exercise_metadata(account);
    const std::string device = "0b6b7d8e-1111-4222-8333-444455556666";
    // A first profile, a changed envelope for the same id, no profile at all, and the disconnect
    // last, so that the calls before it still work on a connected device.
    for (const nlohmann::json& profile :
         {nlohmann::json{{"envelope", sample_envelope()}, {"id", device}},
          nlohmann::json{{"envelope", sample_envelope(80)}, {"id", device}}, nlohmann::json(nullptr),
          nlohmann::json{{"disconnect", true}, {"id", device}}}) {
        EXPECT_EQ(call(client, account, "clipboard_devices_v2", {{"p_profile", profile}}).status, 200);
    }

    // NOT toplevel keeps the statements run inside functions and leaves out the test's own
    // queries. The column is called q here and in the last test, as both feed breaches_of().
    std::string ran =
        "SELECT query AS q FROM pg_stat_statements WHERE NOT toplevel AND query ~ 'sync_data\\.'";
    EXPECT_THAT(query_column(service(), breaches_of(ran)), IsEmpty());
    // An empty list of breaches would also result if nothing had been counted, so this checks that
    // the calls really reached the tables. With 'g' a statement yields a row for each table it
    // names: a join of sync_data.devices and sync_data.grants gives both.
    auto touched =
        query_column(service(), "SELECT DISTINCT m[1] FROM (" + ran +
                                    ") s, regexp_matches(s.q, 'sync_data\\.(\\w+)', 'g') AS m ORDER BY 1");
    // The match is exact and ordered, so a table that the functions start or stop using here must
    // be added or removed. The pairing tables are not among them; their statements are judged only
    // by the samples in the last test.
    EXPECT_EQ(touched, (std::vector<std::string>{"account_emails", "accounts", "devices", "event_parts",
                                                 "events", "grants", "login_codes", "metadata_entities",
                                                 "origins", "service_settings", "sessions", "upload_parts",
                                                 "uploads", "vaults"}));
}

// Tests the rule itself: if breaches_of() found nothing in any statement, the test above would
// pass its check for breaches without proving anything.
TEST_F(AccountFilterTest, TheRuleTellsStatementsThatStrayFromTheirAccount) {
    // The straying samples are near misses: p_accounts merely begins like p_account, an insert
    // names account_id but not as its first column, a join ties the second table by grant_id
    // alone, and new_table is in no list although its statement filters by account.
    struct Case {
        const char* statement;
        bool keeps;
    } cases[] = {
        {"SELECT check_value FROM sync_data.vaults WHERE account_id = p_account", true},
        {"INSERT INTO sync_data.vaults (account_id, check_value) VALUES (p_account, v_check)", true},
        {"INSERT INTO sync_data.accounts (account_id, email) VALUES (v_account, v_email)", true},
        {"SELECT 1 FROM sync_data.devices d LEFT JOIN sync_data.grants g ON g.account_id = d.account_id\n"
         "  WHERE d.account_id = p_account",
         true},
        {"DELETE FROM sync_data.login_codes WHERE email = v_email", true},
        {"SELECT * FROM sync_data.service_settings", true},
        {"SELECT count(*) FROM sync_data.devices", false},
        {"UPDATE sync_data.grants SET revoked_at = v_now WHERE grant_id = p_grant", false},
        {"SELECT 1 FROM sync_data.devices WHERE account_id = p_accounts", false},
        {"INSERT INTO sync_data.devices (device_id, account_id) VALUES (p_device, p_account)", false},
        {"SELECT 1 FROM sync_data.devices d JOIN sync_data.grants g ON g.grant_id = d.grant_id"
         " WHERE d.account_id = p_account",
         false},
        {"SELECT * FROM sync_data.login_codes", false},
        {"UPDATE sync_data.pairings SET revision = revision + 1 WHERE pair_id = v_pair", true},
        {"INSERT INTO sync_data.pairing_nonces (pair_id, nonce) VALUES (v_pair, p_nonce)", true},
        {"DELETE FROM sync_data.pairing_nonces WHERE expires_at <= p_now", false},
        {"SELECT * FROM sync_data.new_table WHERE account_id = p_account", false},
    };
    for (const auto& c : cases) {
        // The sample travels as a string and is read, not run, so its tables, columns and
        // variables need not exist.
        auto breaches =
            query_column(service(), breaches_of("SELECT " + sql_text(c.statement) + "::text AS q"));
        EXPECT_EQ(breaches.empty(), c.keeps) << c.statement;
    }
}

}  // namespace
}  // namespace quorvel::sync::testing
