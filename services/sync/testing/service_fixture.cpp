/*
 * Holds what the service tests share: the environment, the clean-up after each test, token
 * helpers, a check of SQL statements and the test program's entry point. The entry point resets
 * the service once before the tests run, and TearDown then undoes only the switches a test may
 * have set, so accounts and data stay from test to test. The statement check is itself a query
 * built from table lists, to be run on the database.
 */
#include "service_fixture.hpp"

#include <openssl/evp.h>

#include <csignal>

namespace quorvel::sync::testing {
namespace {

std::string decode_base64url(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // 43 characters need 1 padding sign. EVP_DecodeBlock counts padding as zero bytes, so it
    // returns 33, and taking off the 1 leaves the true 32. Input it rejects gives an empty string.
    std::size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::string bytes(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - padding);
    return bytes;
}

}  // namespace

const ServiceEnvironment& service() {
    // Read on first use and kept until the process ends, so the returned reference stays valid.
    static const ServiceEnvironment found = ServiceEnvironment::from_environment();
    return found;
}

// Runs after a failed test as well, so a shifted clock, a quota, closed storage or fault rules do
// not leak into the next one.
void ServiceTest::TearDown() {
    client.set_clock_offset(0);
    client.hook("quota", {{"account", nullptr}, {"bytes", nullptr}});
    client.hook("storage", {{"closed", false}});
    client.hook("faults", {{"rules", nlohmann::json::array()}});
}

void ServiceTest::refresh_bearer(Account& account) {
    auto token = client.get(auth("token"), {{"Cookie", account.cookie}});
    // A failed assertion returns from this function only; the caller goes on with the old bearer.
    ASSERT_EQ(token.status, 200) << token.body;
    account.bearer = "Bearer " + token.json()["token"].get<std::string>();
}

nlohmann::json ServiceTest::bearer_claims(const std::string& authorization) {
    // In "Bearer aa.bb.cc" the dots are at 9 and 12, so the middle part "bb" is decoded. The
    // signature is not checked, and a part that is no JSON gives a discarded value.
    auto first = authorization.find('.');
    auto second = authorization.find('.', first + 1);
    return nlohmann::json::parse(decode_base64url(authorization.substr(first + 1, second - first - 1)),
                                 nullptr, false);
}

// Every table of the service by what it is keyed by; a new table must be named here.
const char* const account_tables =
    "'accounts', 'sessions', 'vaults', 'devices', 'grants', 'events', 'event_parts', 'uploads', "
    "'upload_parts', "
    "'origins', 'metadata_entities'";
const char* const email_tables = "'login_codes', 'account_emails'";
const char* const pairing_tables = "'pairings', 'pairing_nonces'";
// Tables listed here are known to the check but need no key filter. The lists are spliced into
// SQL, so each name keeps its single quotes.
const char* const shared_tables = "'service_settings', 'cloud_constants'";

// The statements of `source` (a query of one text column q) that stray from their account, each
// with the reason.
std::string breaches_of(const std::string& source) {
    std::string account = account_tables, email = email_tables, pairing = pairing_tables,
                shared = shared_tables;
    // Collapses whitespace so the patterns can rely on single spaces, makes a row for each
    // sync_data table mentioned, and reports the first CASE arm that applies; no arm gives NULL
    // and no report. A statement on sync_data.events passes with account_id = p_account and is
    // reported with only id = 3. An INSERT passes when the key is its first column and first
    // value. The patterns are case-sensitive.
    return "WITH n AS (SELECT regexp_replace(q, '\\s+', ' ', 'g') AS q FROM (" + source +
           ") s),"
           " t AS (SELECT n.q, m[1] AS tbl FROM n, regexp_matches(n.q, 'sync_data\\.(\\w+)', 'g') AS m),"
           " b AS (SELECT q, CASE"
           "  WHEN tbl NOT IN (" +
           account + ", " + email + ", " + pairing + ", " + shared +
           ")"
           "   THEN 'a table the rule does not know: ' || tbl"
           "  WHEN tbl IN (" +
           account +
           ") AND q ~ '\\mJOIN\\M'"
           "   AND q !~ '\\m\\w+\\.account_id = \\w+\\.account_id\\M' THEN 'a join not on account_id'"
           "  WHEN tbl IN (" +
           account +
           ") AND q !~ '\\m(\\w+\\.)?account_id = (p_account|v_account)\\M'"
           "   AND q !~ '^INSERT INTO sync_data\\.\\w+( AS \\w+)? \\(account_id,.*\\mVALUES "
           "\\((p_account|v_account),'"
           "   THEN 'no filter on the key of ' || tbl"
           "  WHEN tbl IN (" +
           email +
           ") AND q !~ '\\memail = v_email\\M'"
           "   AND q !~ '^INSERT INTO sync_data\\.\\w+( AS \\w+)? \\(email,.*\\mVALUES \\(v_email,'"
           "   THEN 'no filter on the key of ' || tbl"
           "  WHEN tbl IN (" +
           pairing +
           ") AND q !~ '\\mpair_id = v_pair\\M'"
           "   AND q !~ '^INSERT INTO sync_data\\.\\w+( AS \\w+)? \\(pair_id,.*\\mVALUES \\(v_pair,'"
           "   THEN 'no filter on the key of ' || tbl"
           "  END AS why FROM t)"
           " SELECT why || ': ' || q FROM b WHERE why IS NOT NULL ORDER BY 1";
}

void expect_refusal(const HttpReply& reply, int status, std::string_view code) {
    EXPECT_EQ(reply.status, status) << reply.body << reply.error;
    auto body = reply.json();
    // Must stop here if it fails, since value() throws on JSON that is no object.
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("code", ""), code) << reply.body;
    EXPECT_TRUE(body.contains("message") && body["message"].is_string()) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
}

}  // namespace quorvel::sync::testing

int main(int argc, char** argv) {
    // A gateway may close a kept-alive connection as the client writes to it; the write fails
    // and the client reconnects instead of the process ending.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // Comes before the tests run, so even listing them needs the environment variables and a
    // service that answers.
    quorvel::sync::testing::ServiceClient(quorvel::sync::testing::service()).reset();
    return RUN_ALL_TESTS();
}
