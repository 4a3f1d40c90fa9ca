// The signed requests of the pairing function and the reading of its replies, without a server:
// the canonical text, the RPC key, the grant body, every reply rule, the checks a grant request
// makes before it sends anything, and the end of a temporary connection by the clock.
#include <gtest/gtest.h>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/digests.hpp"
#include "cloud/pairing/grant_check.hpp"
#include "cloud/pairing/grant_request.hpp"
#include "cloud/pairing/pairing_transport.hpp"
#include "cloud/pairing/signed_request.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

// 32 bytes are 256 bits, so base64url without padding gives 43 characters, and the last one
// carries 4 bits of the secret and two zero bits.
const std::string secret_43 = crypto::base64url_encode(Bytes(32, 0x5A));

// The service must hash exactly the same characters, so one space, a quoted time or another order
// of members would give a different signature.
TEST(SignedRequestTest, CanonicalTextIsCompactWithTheTimeAsANumber) {
    const std::string nonce(43, 'N');
    const std::string hash(64, 'a');
    EXPECT_EQ(canonical_request_text("/grant/data", 1'765'000'000'123, nonce, hash),
              "[\"" + std::string(cloud_constants::request_label) + "\",\"" +
                  std::string(cloud_constants::environment) + "\",\"/grant/data\",1765000000123,\"" + nonce +
                  "\",\"" + hash + "\"]");
}

// The expected digest is built from its three parts in order; the zero byte keeps the end of the
// label apart from the start of the secret.
TEST(SignedRequestTest, RpcKeyIsTheLabelZeroAndSecretHashed) {
    auto key = derive_rpc_key(secret_43);
    ASSERT_TRUE(key) << key.error().message;
    const Bytes secret(32, 0x5A);
    const std::uint8_t zero[1] = {0};
    Sha256Digest expected = sha256({as_bytes(cloud_constants::rpc_key_label), zero, secret});
    EXPECT_EQ(to_hex(key->view()), to_hex(expected));

    struct Case {
        const char* id;
        std::string secret;
        // True when the text is not strict base64url, so the decoder's own error comes through;
        // false when it decodes but not to 32 bytes, which is the length check of derive_rpc_key.
        bool decoder_refuses;  // else "设备授权凭证无效"
    };
    // The 42-character case holds 252 bits, which is 31 bytes and 4 bits over. Those 4 bits are
    // the upper half of the last 0x5A, so they are 5 and not zero, and a strict decoder refuses
    // them. The 31-byte and 33-byte secrets decode well and fail only on their length.
    const std::vector<Case> refused{
        {"padded", secret_43 + "=", true},
        {"standard alphabet", "+" + secret_43.substr(1), true},
        {"42 characters", secret_43.substr(0, 42), true},  // leaves non-zero trailing bits or no length
        {"31 bytes", crypto::base64url_encode(Bytes(31, 7)), false},
        {"33 bytes", crypto::base64url_encode(Bytes(33, 7)), false},
        {"empty", "", false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.id);
        auto result = derive_rpc_key(c.secret);
        ASSERT_FALSE(result);
        if (c.decoder_refuses) {
            // The wording belongs to the decoder, so the test asks only that it is not the text of
            // the length check.
            EXPECT_NE(result.error().message, signing_text::invalid_secret);
        } else {
            EXPECT_EQ(result.error().message, signing_text::invalid_secret);
        }
    }
}

// The nonce is random, so the signature cannot be a fixed text; the test reads the nonce back from
// the request and computes the HMAC again.
TEST(SignedRequestTest, SignatureIsTheHmacOfTheCanonicalTextOverTheRawAsSent) {
    auto signed_request = sign_request(secret_43, "/pair/state", R"({"id":"x","side":"desktop"})", 42);
    ASSERT_TRUE(signed_request);
    EXPECT_EQ(signed_request->nonce.size(), 43u);
    // sign_request leaves request_key unset; a caller that registers the key has to fill it in.
    EXPECT_FALSE(signed_request->request_key);
    auto key = derive_rpc_key(secret_43);
    // The hash is taken from the raw stored in the request, which shows that the text to be sent
    // is the text that was signed.
    const std::string canonical = canonical_request_text("/pair/state", 42, signed_request->nonce,
                                                         to_hex(sha256({as_bytes(signed_request->raw)})));
    EXPECT_EQ(signed_request->signature,
              crypto::base64url_encode(hmac_sha256(key->view(), {as_bytes(canonical)})));
    // A second request never reuses the nonce.
    EXPECT_NE(sign_request(secret_43, "/pair/state", "{}", 42)->nonce, signed_request->nonce);
}

// Both levels are filled against byte order, zeta before alpha and y before b, so the sorted
// result does not come from the order of insertion. The body carries the grant's id and token, but
// neither its signing secret nor its expiry.
TEST(SignedRequestTest, GrantBodyListsItsMembersInByteOrderAtEveryLevel) {
    TemporaryGrant grant{"pair-id", "pair-token", secret_43, 1, 2};
    JsonValue data = JsonValue::object();
    data["zeta"] = 1;
    data["alpha"] = JsonValue{{"y", 2}, {"b", 3}};
    EXPECT_EQ(
        grant_request_body(grant, "sync", "head", data),
        R"({"action":"head","channel":"sync","data":{"alpha":{"b":3,"y":2},"zeta":1},"id":"pair-id","token":"pair-token"})");
}

// A content type of nullopt stands for a reply without that header. body_error is not set here, so
// the body counts as completely read.
HttpReply reply_of(long status, std::string body,
                   std::optional<std::string> content_type = "application/json") {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// Each row fixes one rule of parse_pairing_response, and several rows differ in a single property,
// so a change in the order of its checks shows up by the row's id.
TEST(PairingReplyTest, EveryReplyRule) {
    const std::string failed_500 =
        std::string(pairing_text::failed_head) + "500" + std::string(pairing_text::failed_tail);
    struct Case {
        const char* id;
        HttpReply reply;
        std::string error;  // empty: the value is returned
    };
    // A 403 is read as the service's own answer only with a JSON content type: the same
    // PAIR_EXPIRED body gives the expired text as application/json and the gateway text as
    // text/html or without a type. A string in "error" fails the reply even at 200, while the
    // number 7 there does not. Codes are matched by case, so pair_expired gets the general text.
    // For the cap, two quotes and cap - 2 letters make exactly the cap, which still passes.
    const std::vector<Case> cases{
        {"ok", reply_of(200, R"({"state":"pending"})"), ""},
        {"not allowed at 200", reply_of(200, R"({"error":"ACTION_NOT_ALLOWED"})"), "临时连接无权执行此操作"},
        {"500 without error", reply_of(500, R"({"message":"x"})"), failed_500},
        {"500 html", reply_of(500, "<html></html>", "text/html"), "扫码响应格式无效"},
        {"403 json", reply_of(403, R"({"error":"PAIR_EXPIRED"})"), "二维码已过期，请刷新"},
        {"403 json charset", reply_of(403, R"({"error":"PAIR_EXPIRED"})", "application/json; charset=utf-8"),
         "二维码已过期，请刷新"},
        {"403 html", reply_of(403, R"({"error":"PAIR_EXPIRED"})", "text/html"),
         std::string(pairing_text::gateway_refused)},
        {"403 none", reply_of(403, R"({"error":"PAIR_EXPIRED"})", std::nullopt),
         std::string(pairing_text::gateway_refused)},
        {"403 not header text", reply_of(403, "{}", "application/json\x01"),
         std::string(pairing_text::gateway_refused)},
        {"400 json error", reply_of(400, R"({"error":"STALE_REQUEST"})"),
         "扫码请求未完成，请重试或刷新二维码"},
        {"error not a string", reply_of(200, R"({"error":7})"), ""},
        {"finished", reply_of(409, R"({"error":"PAIR_ALREADY_FINISHED"})"), "配对已结束，请刷新二维码"},
        {"unavailable", reply_of(404, R"({"error":"PAIR_UNAVAILABLE"})"), "二维码已过期，请刷新"},
        {"invalid login", reply_of(403, R"({"error":"INVALID_LOGIN"})"), "账号状态已变化，请重新连接"},
        {"account changed", reply_of(403, R"({"error":"ACCOUNT_CHANGED"})"), "账号状态已变化，请重新连接"},
        {"lower-case code", reply_of(403, R"({"error":"pair_expired"})"),
         "扫码请求未完成，请重试或刷新二维码"},
        {"grant unavailable", reply_of(403, R"({"error":"GRANT_UNAVAILABLE"})"),
         std::string(pairing_text::grant_ended)},
        {"grant ended", reply_of(403, R"({"error":"GRANT_EXPIRED_OR_REVOKED"})"),
         std::string(pairing_text::grant_ended)},
        {"exactly the cap", reply_of(200, "\"" + std::string(pairing_reply_cap - 2, 'a') + "\""), ""},
        {"one byte over", reply_of(200, std::string(pairing_reply_cap + 1, ' ')), "扫码响应超过限制"},
    };
    // The cache starts without a credential and can be shared by all rows, because none of them is
    // a 401.
    PairingCredentialCache cache{std::optional<PairingCredential>()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto value = parse_pairing_response(c.reply, cache);
        if (c.error.empty()) {
            EXPECT_TRUE(value) << value.error().message;
            continue;
        }
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, c.error);
        // Compared in both directions: the two GRANT codes must carry the kind grant_ended, and no
        // other failure in the table may, since callers can tell an ended grant by the kind alone.
        const bool ended = c.error == pairing_text::grant_ended;
        EXPECT_EQ(value.error().kind == ErrorKind::grant_ended, ended);
    }
}

TEST(PairingReplyTest, A401DropsTheCachedCredentialAndAFailedReadKeepsItsText) {
    // The deadline is the latest possible instant, so the credential can disappear only through
    // the 401 and not by its age.
    PairingCredentialCache cache{PairingCredential{"anon", Instant::max()}};
    EXPECT_TRUE(parse_pairing_response(reply_of(200, "{}"), cache));
    // The inner value is an optional, so this asks whether a credential is still held after a good
    // reply.
    EXPECT_TRUE(**cache.lock());
    auto refused = parse_pairing_response(reply_of(401, R"({"error":"x"})"), cache);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(**cache.lock());

    HttpReply cut = reply_of(200, R"({"sta)");
    // The body breaks off inside a member name and would also fail as JSON. The expected text
    // shows that the read error is judged before the body is parsed.
    cut.body_error = "Transferred a partial file";
    auto read = parse_pairing_response(cut, cache);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Transferred a partial file");
}

// Each row fails one check and passes those before it, so the text tells which check refused:
// presence, transport version, expiry, then the secret when signing.
TEST(GrantRequestTest, AnUnusableGrantSendsNothing) {
    testing::CloudFixture fixture;
    // The rows are built from this one reading, and the row with now + 1 needs the clock to stand
    // still until the call, or it would be refused as expired.
    const std::int64_t now = fixture.world.clock.now_ms();
    struct Case {
        const char* id;
        std::optional<TemporaryGrant> grant;
        std::string_view error;
    };
    // A grant is over once its expiry is equal to the clock, not only when it lies behind it: now
    // is refused, now + 1 goes on to signing. There "AAAA" decodes to 3 bytes instead of 32. The
    // row with version 0 still has 60,000 ms left, so its age cannot be the reason.
    const std::vector<Case> cases{
        {"none", std::nullopt, grant_text::missing},
        {"stored before versions", TemporaryGrant{"g", "t", secret_43, now + 60'000, 0},
         grant_text::old_transport},
        {"expires now", TemporaryGrant{"g", "t", secret_43, now, 2}, grant_text::expired},
        {"revoked", TemporaryGrant{"g", "t", secret_43, 0, 2}, grant_text::expired},
        {"bad secret", TemporaryGrant{"g", "t", "AAAA", now + 1, 2}, signing_text::invalid_secret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Secrets session = testing::enabled_session();
        session.temporary = c.grant;
        // No service behind the endpoints: a request that went out would fail otherwise.
        CloudRuntime runtime = fixture.make_runtime(
            session,
            CloudEndpoints{"https://127.0.0.1:1/neondb/auth", "https://127.0.0.1:1/neondb/rest/v1", ""});
        auto result = signed_grant_request(runtime, "sync", "head", JsonValue::object());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        // Refusing to send leaves the stored grant as it was; ending it is the work of
        // check_grant_owner.
        EXPECT_EQ(runtime.session.temporary, c.grant);
    }
}

// The program with a temporary connection whose grant ends at a chosen millisecond.
class GrantCheckTest : public ::testing::Test {
  public:
    // The session file has to be written before desk.start, so that the program comes up with the
    // grant already in place. It is written through the same files and protection that the program
    // uses.
    void SetUp() override {
        std::filesystem::create_directories(desk.data_folder());
        session = testing::enabled_session();
        session.environment = std::string(cloud_constants::environment);
        session.device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
        session.key = crypto::base64url_encode(Bytes(32, 1));
        // The grant has 60,000 ms to run at the start, so a test that wants it to end must move
        // expires_at itself.
        session.temporary =
            TemporaryGrant{"grant-9", "t", secret_43, desk.world().clock.now_ms() + 60'000, 2};
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        ASSERT_TRUE(desk.start({"quorvel", "--background"})) << desk.world().error_output();
    }
    // A failed read and a missing value both come back as nullopt, which is not equal to "", so
    // the comparison with an empty owner passes only if an empty text was really stored.
    std::optional<std::string> active_owner() {
        auto runtime = desk.state().runtime->lock();
        auto value = (*runtime)->store.use([](HistoryStore& s) { return get_sync_state(s, "active_owner"); });
        return value ? *value : std::nullopt;
    }

    desktop::testing::Desktop desk;
    // Stays as it was written to the file, for comparison with what the program keeps after the
    // grant has ended.
    Secrets session;
};

// Covers all places that hold the account when a grant ends: the runtime's session and status, the
// store's active owner, the device list and the session file.
TEST_F(GrantCheckTest, TheGrantEndsAtItsExpiryMillisecondAndNotBefore) {
    auto cloud = desk.app().cloud_state();
    ConnectedDevice lender;
    lender.id = "0b6f4c2e-1d3a-4e5f-8a9b-0c1d2e3f4a5b";
    lender.name = "the account's phone";
    **cloud->devices.lock() = {lender};
    {
        // The guard ends with this block, so the runtime is unlocked again before the command and
        // the file are looked at below.
        auto held = cloud->runtime.lock();
        CloudRuntime& runtime = **held;
        // One millisecond is left, so the first check must change nothing. The second sets the
        // expiry to the clock's own value, and that is enough to end the grant.
        runtime.session.temporary->expires_at = desk.world().clock.now_ms() + 1;
        check_grant_owner(*cloud, runtime, desk.state());
        ASSERT_TRUE(runtime.session.temporary);
        EXPECT_TRUE(runtime.session.enabled);

        runtime.session.temporary->expires_at = desk.world().clock.now_ms();
        check_grant_owner(*cloud, runtime, desk.state());
        EXPECT_FALSE(runtime.session.temporary);
        EXPECT_FALSE(runtime.session.enabled);
        EXPECT_FALSE(runtime.session.key);
        EXPECT_EQ(runtime.session.owner, "");
        EXPECT_EQ(runtime.session.email, "");
        EXPECT_EQ(runtime.session.cookie, "");
        // The device id and the environment belong to the installation and not to the account, so
        // they outlive the grant.
        EXPECT_EQ(runtime.session.device, session.device);
        EXPECT_EQ(runtime.session.environment, session.environment);
        EXPECT_EQ(runtime.status.state, "临时授权已到期，请重新扫码");
        EXPECT_FALSE(runtime.status.enabled);
        EXPECT_FALSE(runtime.status.email);
        EXPECT_FALSE(runtime.status.key_ready);
        EXPECT_FALSE(runtime.status.temporary_expires_at);
    }
    EXPECT_EQ(active_owner(), "");
    // The account's devices are no longer listed here.
    auto listed = parse_json(desktop::testing::json_of(desk.call("cloud_devices")));
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["devices"], JsonValue::array());
    auto saved = read_secure_session(desk.world().files, desk.world().protection,
                                     desk.data_folder() / session_file_name, cloud_constants::environment);
    ASSERT_TRUE(saved && *saved);
    // The file keeps this installation's id and nothing of the account: no recovery key, no
    // cookie, no owner or address, no grant.
    EXPECT_FALSE((*saved)->key);
    // Comparing the whole struct with one that has only these two members set also catches a
    // left-over member that no line above names.
    Secrets left_over;
    left_over.device = session.device;
    left_over.environment = session.environment;
    EXPECT_EQ(**saved, left_over);
}

// The expiry is still 60,000 ms away, so check_grant_owner keeps the grant; the missing version is
// refused only when a request is to be signed.
TEST_F(GrantCheckTest, AStoredGrantWithoutTransportVersionIsNotEndedButSendsNothing) {
    auto cloud = desk.app().cloud_state();
    auto held = cloud->runtime.lock();
    CloudRuntime& runtime = **held;
    runtime.session.temporary->transport_version = 0;
    check_grant_owner(*cloud, runtime, desk.state());
    ASSERT_TRUE(runtime.session.temporary);
    auto sent = signed_grant_request(runtime, "devices", "heartbeat", JsonValue::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, grant_text::old_transport);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
