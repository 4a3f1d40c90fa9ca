// The checks of "cloud_pair_install" against a consumed state that the page's requests brought
// (held in the pairing snapshot, so no request goes out): every refusal leaves the session as it
// was, in memory and on disk, and a grant or a key is installed in one step.
#include <gtest/gtest.h>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/p256.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;
using desktop::testing::error_of;
using desktop::testing::json_of;

const std::string pair_id = crypto::base64url_encode(Bytes(32, 0x11));
const std::string account = "7d0c5f1e-0000-4000-8000-00000000000a";
const std::string key = crypto::base64url_encode(Bytes(32, 0x22));
const std::string token = "pairing-token";

// The context joins environment, owner and label with colons, the same text the install
// authenticates when it opens the envelope. `plain` can be varied alone, which gives an envelope
// that opens with the right key but holds the wrong label.
std::string vault_of(std::string_view owner, std::string_view plain) {
    const std::string context = std::string(cloud_constants::environment) + ":" + std::string(owner) + ":" +
                                std::string(cloud_constants::vault_check_label);
    return *crypto::seal_envelope(key, as_bytes(plain), as_bytes(context));
}

class PairingInstallTest : public ::testing::Test {
  public:
    // Starts the program with `session` (signed out when empty).
    void start(Secrets session) {
        // The session file has to exist before the program starts, as that is where it gets its
        // session. Environment and device are set for every test, so the device matches the one in
        // consumed().
        std::filesystem::create_directories(desk.data_folder());
        session.environment = std::string(cloud_constants::environment);
        session.device = device;
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        ASSERT_TRUE(desk.start({"quorvel", "--background"})) << desk.world().error_output();
    }

    // A consumed state of a pairing whose target is this desktop.
    JsonValue consumed(std::string_view kind) const {
        // Every check passes on this state when it is installed with the fixture's own token and
        // secret, so a test changes just the part it is about. The receipt ends 86,400,000 ms from
        // now, which is 24 hours.
        return JsonValue{
            {"version", 2},
            {"id", pair_id},
            {"state", "consumed"},
            {"desktop",
             {{"deviceId", device},
              {"signingKey", crypto::base64url_encode(signing.public_key)},
              {"tokenHash", to_hex(sha256({as_bytes(token)}))}}},
            {"decision", {{"kind", kind}, {"source", "phone"}, {"target", "desktop"}, {"ownerId", account}}},
            {"vault", JsonValue::parse(vault_of(account, cloud_constants::vault_label))},
            {"receipt", {{"expiresAt", desk_now() + 86'400'000}}},
        };
    }
    // The cast lets the const consumed() read the test clock, which is reached through the
    // non-const world(). Deadlines follow that clock and not the real time.
    std::int64_t desk_now() const { return const_cast<Desktop&>(desk).world().clock.now_ms(); }

    // The stage is used only while its id is pair_id and its state is "consumed"; a state changed
    // in either would send the install to the service.
    void hold_stage(JsonValue state) {
        (*desk.app().cloud_state()->pairing.lock())->stage = std::move(state);
    }

    // Runs the real command with its JSON arguments. The answer is "" on success and the refusal's
    // text otherwise, so a single string tells both.
    std::string install(const std::string& secret) {
        JsonValue args{{"id", pair_id}, {"key", key}, {"token", token}, {"signingSecret", secret}};
        auto answer = desk.call("cloud_pair_install", compact_json(args));
        return answer.ok() ? "" : answer.text;
    }
    std::string install() { return install(crypto::base64url_encode(signing.private_scalar.view())); }

    // A copy taken under the lock, which is released again when the statement ends; the tests can
    // compare it after later commands.
    Secrets live_session() { return (*desk.app().cloud_state()->runtime.lock())->session; }
    // A missing or unreadable file gives an empty Secrets. That cannot pass for the expected
    // session, because start() gave that one an environment and a device.
    Secrets saved_session() {
        auto saved =
            read_secure_session(desk.world().files, desk.world().protection,
                                desk.data_folder() / session_file_name, cloud_constants::environment);
        return saved && *saved ? **saved : Secrets{};
    }

    Desktop desk;
    const std::string device = "0e4b8f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    crypto::P256KeyPair signing = crypto::p256_generate();
};

// The cases follow the order of the checks: the secret, the state, the owner, the vault, then the
// decision under the lock. All of them are refused before the session is changed, so this test
// does not exercise the restoring of the backup.
TEST_F(PairingInstallTest, EveryRefusalLeavesTheSessionAsItWas) {
    start(Secrets{});
    const Secrets before = live_session();
    // A null `change` keeps the valid state, and an empty `error` accepts any refusal, for cases
    // where the text comes from the decoder or the envelope code.
    struct Case {
        const char* id;
        std::function<void(JsonValue&)> change;
        std::string secret;  // empty: the right one
        std::string error;
    };
    const std::string zero_secret = crypto::base64url_encode(Bytes(32, 0));
    // Each row breaks one thing. "a+b/" uses the two characters that base64url replaces; "grant
    // over" sets the end to exactly now and so pins the deadline as exclusive; the permanent key
    // fails because a signed-out desktop has no owner equal to the account.
    const std::vector<Case> cases{
        {"no P-256 scalar", nullptr, zero_secret, "设备授权凭证无效"},
        {"not base64url", nullptr, "a+b/", ""},
        {"another scalar", nullptr, crypto::base64url_encode(crypto::p256_generate().private_scalar.view()),
         "授权凭证不匹配"},
        {"version 1", [](JsonValue& s) { s["version"] = 1; }, "", "扫码授权尚未完成"},
        {"version as text", [](JsonValue& s) { s["version"] = "2"; }, "", "扫码授权尚未完成"},
        {"the phone as target", [](JsonValue& s) { s["decision"]["target"] = "phone"; }, "",
         "扫码授权尚未完成"},
        {"another device", [](JsonValue& s) { s["desktop"]["deviceId"] = "other"; }, "", "扫码授权尚未完成"},
        {"no owner", [](JsonValue& s) { s["decision"].erase("ownerId"); }, "", "授权账号缺失"},
        {"vault of another text",
         [](JsonValue& s) { s["vault"] = JsonValue::parse(vault_of(account, "something else entirely!")); },
         "", "接收到的密钥校验失败"},
        {"no vault", [](JsonValue& s) { s.erase("vault"); }, "", ""},
        {"grant without its end", [](JsonValue& s) { s.erase("receipt"); }, "", "授权时限缺失"},
        {"grant end as text", [](JsonValue& s) { s["receipt"]["expiresAt"] = "1"; }, "", "授权时限缺失"},
        {"grant over", [this](JsonValue& s) { s["receipt"]["expiresAt"] = desk_now(); }, "", "授权凭证无效"},
        {"another token", [](JsonValue& s) { s["desktop"]["tokenHash"] = std::string(64, '0'); }, "",
         "授权凭证无效"},
        {"key for a signed-out desktop", [](JsonValue& s) { s["decision"]["kind"] = "permanent-key"; }, "",
         "扫码认证账号已变化"},
        {"unknown kind", [](JsonValue& s) { s["decision"]["kind"] = "noop"; }, "", "扫码认证账号已变化"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh state for each case keeps one case's change from leaking into the next, where it
        // could cause the refusal in place of the change being tested.
        JsonValue state = consumed("temporary");
        if (c.change) c.change(state);
        hold_stage(state);
        const std::string error = c.secret.empty() ? install() : install(c.secret);
        EXPECT_FALSE(error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        // Compared after each case and not once at the end, so that the trace names the case that
        // altered the session.
        EXPECT_EQ(live_session(), before);
    }
    // The event is sent at the very end of a successful install, so none may have gone out over
    // all the cases.
    EXPECT_EQ(desk.world().shell.count("connected_devices_changed"), 0u);
}

TEST_F(PairingInstallTest, AFailedSaveRestoresTheSessionInMemoryAndOnDisk) {
    start(Secrets{});
    const Secrets before = live_session();
    hold_stage(consumed("temporary"));
    // The save fails at its rename, when the grant, owner, key and enabled flag are already in the
    // live session. Unlike the refusals above, this one passes only if the backup is put back.
    desk.world().files.failures().fail("rename_over", 1);
    EXPECT_EQ(install(), session_save_failed_text);
    EXPECT_EQ(live_session(), before);
    EXPECT_EQ(saved_session(), before);
}

TEST_F(PairingInstallTest, ATemporaryGrantIsInstalledInOneStep) {
    start(Secrets{});
    {
        // One device is listed beforehand so that the empty list checked later shows a real
        // clearing. The block ends the lock before the install, which needs the same one.
        auto devices = desk.app().cloud_state()->devices.lock();
        (*devices)->push_back(
            ConnectedDevice{"p1", "Phone", "iOS", "smartphone", "17", false, "", std::nullopt});
    }
    JsonValue state = consumed("temporary");
    hold_stage(state);
    ASSERT_EQ(install(), "");
    const Secrets session = live_session();
    ASSERT_TRUE(session.temporary);
    // The whole grant is compared: the pairing id, token and secret as they were passed in, the
    // end from the receipt and the transport version, 2.
    EXPECT_EQ(*session.temporary,
              (TemporaryGrant{pair_id, token, crypto::base64url_encode(signing.private_scalar.view()),
                              state["receipt"]["expiresAt"].get<std::int64_t>(), 2}));
    EXPECT_EQ(session.owner, account);
    EXPECT_EQ(session.key, key);
    EXPECT_EQ(session.email, "临时授权连接");
    EXPECT_TRUE(session.enabled);
    // Disk and memory must agree, or the next start would come up with another session than the
    // one running.
    EXPECT_EQ(saved_session(), session);
    EXPECT_TRUE((*desk.app().cloud_state()->devices.lock())->empty());
    EXPECT_EQ(desk.world().shell.count("connected_devices_changed"), 1u);
    auto runtime = desk.state().runtime->lock();
    auto owner = (*runtime)->store.use([](HistoryStore& s) { return get_sync_state(s, "active_owner"); });
    ASSERT_TRUE(owner);
    // The stored scope ends in ":temporary:" and the pairing id, so a grant of an account does not
    // share the scope of a full login to it, nor that of another grant.
    EXPECT_EQ(*owner, std::string(cloud_constants::environment) + ":" + account + ":temporary:" + pair_id);
}

// The starting session is a login to the very account that the decision names, but without a key
// and not enabled: the one situation in which a permanent key is accepted.
TEST_F(PairingInstallTest, APermanentKeyNeedsTheSameAccountSignedIn) {
    Secrets signed_in = testing::enabled_session();
    signed_in.owner = account;
    signed_in.key.reset();
    signed_in.enabled = false;
    start(signed_in);
    hold_stage(consumed("permanent-key"));
    ASSERT_EQ(install(), "");
    const Secrets session = live_session();
    // A permanent key completes the existing login. No grant appears, and the cookie and email,
    // which a grant would have replaced, must come through unchanged.
    EXPECT_FALSE(session.temporary);
    EXPECT_EQ(session.key, key);
    EXPECT_TRUE(session.enabled);
    EXPECT_EQ(session.cookie, signed_in.cookie);
    EXPECT_EQ(session.email, signed_in.email);
    // The page's context now says the key is there.
    EXPECT_NE(json_of(desk.call("cloud_pair_context")).find("\"hasKey\":true"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
