// QR pairing and temporary grants of the whole program against the sync service itself, with the
// phone stand-in (phone.mjs) as the phone and a stand-in of the pairing page driving the program's
// pairing commands. Run by scripts/sync-service.sh, which starts the service and names it in the
// environment.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/random_source.hpp"
#include "cloud/pairing/grant_check.hpp"
#include "cloud/pairing/grant_request.hpp"
#include "cloud/pairing/pairing_transport.hpp"
#include "cloud/pairing/testing/pairing_page.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "service_client.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;
using testing::confirmed;
using testing::has;
using testing::PageAnswer;
using testing::PairingPage;
using testing::PhoneProgram;
namespace service = sync::testing;

constexpr std::string_view unfinished = "扫码请求未完成，请重试或刷新二维码";

using testing::service_endpoints;

// Each call draws 32 fresh random bytes, so two calls give different keys. The grant test relies
// on this when it offers the install a key that is not the account's.
std::string new_recovery_key() {
    Bytes key(32);
    crypto::random_fill(key);
    return crypto::base64url_encode(key);
}

// Gives "environment:owner:label", the context the vault check is sealed under. The order and the
// colons have to match what the program uses to open the check, or even the right key would be
// turned down.
std::string vault_context(const std::string& owner) {
    return std::string(cloud_constants::environment) + ":" + owner + ":" +
           std::string(cloud_constants::vault_check_label);
}

// Holds one service client and one desktop for each test. The desktop is not running until the
// test calls start(), so accounts, saved sessions and clock offsets can be prepared first.
class PairingWithTheService : public ::testing::Test {
  public:
    PairingWithTheService() : client(service::ServiceEnvironment::from_environment()) {}

    // The offset belongs to the service, which outlives the test. It is cleared on both sides so
    // that a test which stops at a failed ASSERT does not leave its shifted clock to the next one.
    void SetUp() override { client.set_clock_offset(0); }
    void TearDown() override { client.set_clock_offset(0); }

    // An account whose first device stored the vault check of `key`.
    service::Account account_with_key(const std::string& email, const std::string& key) {
        service::Account account = service::sign_in(client, email);
        auto check = crypto::seal_envelope(key, as_bytes(cloud_constants::vault_label),
                                           as_bytes(vault_context(account.id)));
        EXPECT_TRUE(check);
        // The check goes up as a JSON object, so the sealed text is parsed first rather than sent
        // as a string. Failures are reported with EXPECT here because ASSERT cannot be used in a
        // function that returns a value.
        auto stored =
            service::call_sync(client, account, "vault", {{"check", nlohmann::json::parse(*check)}});
        EXPECT_EQ(stored.status, 200) << stored.body;
        return account;
    }

    // Starts the program on the service, its virtual clock at the real time (the service refuses
    // requests signed at a time far from its own), with `session` saved first when given.
    void start(std::optional<Secrets> session = std::nullopt) {
        // The folder has to be there before the session file is written into it, which happens
        // before the program has run at all.
        std::filesystem::create_directories(desk.data_folder());
        const std::int64_t real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        // Advances by the difference between the two clocks: a virtual clock at 1'000 ms and a
        // real one at 5'000 ms give a step of 4'000 ms.
        desk.world().clock.advance(std::chrono::milliseconds(real_ms - desk.world().clock.now_ms()));
        if (session) {
            // The session file is read back for a named environment, so the session carries it;
            // the device id is new for each start. signed_in_session leaves both fields for this
            // place.
            session->environment = std::string(cloud_constants::environment);
            session->device = new_uuid_v4();
            ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                             desk.data_folder() / session_file_name, *session));
        }
        AppOptions options;
        options.cloud_endpoints = service_endpoints();
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, std::move(options)))
            << desk.world().error_output();
    }

    // A key makes the session enabled; nullopt gives a desktop that is signed in but has not yet
    // got the recovery key, the starting point of the install test.
    Secrets signed_in_session(const service::Account& account, std::optional<std::string> key) {
        Secrets session;
        session.cookie = account.cookie;
        session.owner = account.id;
        session.email = account.email;
        session.key = std::move(key);
        session.enabled = session.key.has_value();
        return session;
    }

    // Polls the pairing as the panel does until `step` says so (or a generous limit passes).
    static bool poll(PairingPage& page, const std::function<bool(const JsonValue&)>& step) {
        // `step` both looks at the state and acts on it, such as by confirming. It returns true to
        // end the polling and false to be called again with a later state.
        return testing::poll(page, std::chrono::seconds(90), step);
    }

    // Reads the owner from the store under the runtime lock. A failed read and a value that was
    // never set both come back as nullopt, so comparing with an expected owner fails in either
    // case.
    std::optional<std::string> active_owner() {
        auto runtime = desk.state().runtime->lock();
        auto value = (*runtime)->store.use([](HistoryStore& s) { return get_sync_state(s, "active_owner"); });
        return value ? *value : std::nullopt;
    }

    // Members are destroyed in reverse order, so the desktop goes down first while the client is
    // still there.
    service::ServiceClient client;
    Desktop desk;
};

// The desktop holds the key and the phone has only the account. The order is hello, the desktop's
// confirm, the phone's confirm, then the sealed key from the desktop, and the test ends by
// comparing the key the phone opened.
TEST_F(PairingWithTheService, APhoneWithoutTheKeyPairsWithTheDesktopAsSourceAndOpensTheKey) {
    const std::string email = service::unique_email("pair-source");
    const std::string key = new_recovery_key();
    service::Account account = account_with_key(email, key);
    start(signed_in_session(account, key));

    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    EXPECT_EQ(page.context()["ownerId"], account.id);
    EXPECT_EQ(page.context()["hasKey"], true);
    EXPECT_EQ(page.context()["environment"], cloud_constants::environment);
    EXPECT_EQ(page.state()["state"], "pending");

    // The phone asks for its own code for the same address, which the service allows a minute on.
    client.set_clock_offset(61'000);
    // Without "--key" the phone can only sign in, which is what makes the desktop the source in
    // the decision below.
    PhoneProgram phone(page.qr(), {"--email", email});
    bool sent_key = false;
    ASSERT_TRUE(poll(page, [&](const JsonValue& state) {
        if (state.value("state", "") == "consumed") return true;
        // This branch covers the waiting phases: before the hello, and after the desktop's
        // confirm. The key is sent only when both sides have confirmed and no envelope is there
        // yet. The code below it is reached only with a hello still to be confirmed by the
        // desktop.
        if (!has(state, "hello") || confirmed(state, "desktop")) {
            if (confirmed(state, "desktop") && confirmed(state, "phone") && !has(state, "envelope")) {
                PageAnswer keyed = page.send_key();
                EXPECT_TRUE(keyed) << keyed.error;
                sent_key = true;
                // `state` is what the poll brought before the key went out, so the page's own
                // state is read again. If it is already consumed, the polling can end here.
                return page.state().value("state", "") == "consumed";
            }
            return false;
        }
        EXPECT_EQ(state["decision"]["kind"], "permanent-key");
        EXPECT_EQ(state["decision"]["source"], "desktop");
        EXPECT_TRUE(page.hello_holds());
        PageAnswer confirm = page.send("/pair/confirm");
        EXPECT_TRUE(confirm) << confirm.error;
        return false;
    })) << phone.output();
    EXPECT_TRUE(sent_key);

    auto result = phone.result();
    ASSERT_TRUE(result) << phone.output();
    EXPECT_EQ((*result)["step"], "done") << phone.output();
    EXPECT_EQ((*result)["recoveryKey"], key) << "the phone opened another key than the desktop's";

    // The consumed state is kept for an install; here the desktop was the source, so none follows.
    auto snapshot = desk.app().cloud_state()->pairing.lock();
    ASSERT_TRUE(snapshot && (*snapshot)->stage);
    EXPECT_EQ((*(*snapshot)->stage)["id"], page.id());
}

// Follows a grant through its whole life: received from the phone, refused with wrong arguments,
// installed, saved, used for data, revoked at the service and finally cleared from the session.
// Later steps depend on the state the earlier ones leave.
TEST_F(PairingWithTheService, ASignedOutDesktopInstallsATemporaryGrantFromAReadyPhoneAndLosesItOnRevocation) {
    const std::string email = service::unique_email("pair-grant");
    const std::string key = new_recovery_key();
    service::Account account = account_with_key(email, key);
    start();

    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    EXPECT_TRUE(page.context()["ownerId"].is_null());
    EXPECT_EQ(page.context()["hasKey"], false);
    {
        // With no login there is no key to hand out, so the command is refused before a phone has
        // even scanned the code.
        platform::fake::Answer answer = desk.call("cloud_pair_key");
        EXPECT_EQ(desktop::testing::error_of(answer), "请先登录云同步");
    }

    client.set_clock_offset(61'000);
    PhoneProgram phone(page.qr(), {"--email", email, "--key", key});
    std::optional<std::string> received;
    ASSERT_TRUE(poll(page, [&](const JsonValue& state) {
        // Once the desktop's confirm shows in the state this branch is skipped, so later polls go
        // on to wait for the envelope.
        if (has(state, "hello") && !confirmed(state, "desktop")) {
            EXPECT_EQ(state["decision"]["kind"], "temporary");
            EXPECT_EQ(state["decision"]["target"], "desktop");
            EXPECT_TRUE(page.hello_holds());
            PageAnswer confirm = page.send("/pair/confirm");
            EXPECT_TRUE(confirm) << confirm.error;
            return false;
        }
        if (!has(state, "envelope")) return false;
        received = page.receive();
        // Ends the polling when the key could not be accepted, with `received` left empty. The
        // ASSERT below then reports the reason at once instead of after the 90 seconds.
        if (!received) return true;
        PageAnswer finish = page.send("/pair/finish");
        EXPECT_TRUE(finish) << finish.error;
        return true;
    })) << phone.output();
    ASSERT_TRUE(received) << "the phone's key did not open the account's vault check";
    EXPECT_EQ(*received, key);
    ASSERT_EQ(page.state()["state"], "consumed");
    auto result = phone.result();
    ASSERT_TRUE(result) << phone.output();
    EXPECT_EQ((*result)["step"], "done") << phone.output();
    // The end of the grant is taken from the service's receipt, so the session and the status
    // below are compared with the service's own time and not with one worked out here.
    const std::int64_t grant_end = page.state()["receipt"]["expiresAt"].get<std::int64_t>();

    auto cloud = desk.app().cloud_state();
    // Runs the install with one argument changed at a time. The pairing id stays right, so each
    // refusal comes from the key, the token or the signing secret.
    auto install_error = [&](const std::string& key_text, const std::string& token,
                             const std::string& secret) {
        JsonValue args{{"id", page.id()}, {"key", key_text}, {"token", token}, {"signingSecret", secret}};
        return desktop::testing::error_of(desk.call("cloud_pair_install", compact_json(args)));
    };
    // Refused installs change nothing. With the consumed state the page's finish brought:
    EXPECT_EQ(install_error(key, page.token(), crypto::base64url_encode(Bytes(32, 0))), "设备授权凭证无效");
    // A freshly generated P-256 scalar is well formed but belongs to another key pair, so this
    // refusal is about the mismatch and has a text of its own.
    EXPECT_EQ(install_error(key, page.token(),
                            crypto::base64url_encode(crypto::p256_generate().private_scalar.view())),
              "授权凭证不匹配");
    // As after a restart: the install reads the consumed state with a request it signs itself.
    (*cloud->pairing.lock())->stage.reset();
    EXPECT_EQ(install_error(key, "another token", page.signing_secret()), "授权凭证无效");
    // Token and secret are right here and only the recovery key is another one. Just the presence
    // of an error is asked for, not its wording.
    EXPECT_FALSE(install_error(new_recovery_key(), page.token(), page.signing_secret()).empty());
    {
        // The inner scope gives the runtime lock back before the install further down, which has
        // to change this same session.
        auto held = cloud->runtime.lock();
        EXPECT_FALSE((*held)->session.temporary);
        EXPECT_EQ((*held)->session.owner, "");
        EXPECT_FALSE((*held)->session.enabled);
    }
    // Counted before the install and compared with "greater than", so the test asks for at least
    // one new event without fixing how many.
    const std::size_t device_events = desk.world().shell.count("connected_devices_changed");

    PageAnswer installed = page.install(key);
    ASSERT_TRUE(installed) << installed.error;
    EXPECT_TRUE(installed.value->is_null());
    EXPECT_GT(desk.world().shell.count("connected_devices_changed"), device_events);
    // A grant gets a store scope of its own, "environment:owner:temporary:pairing id". A permanent
    // key uses only "environment:owner", so data of the two does not share an active owner.
    const std::string scope =
        std::string(cloud_constants::environment) + ":" + account.id + ":temporary:" + page.id();
    EXPECT_EQ(active_owner(), scope);
    {
        auto held = cloud->runtime.lock();
        CloudRuntime& runtime = **held;
        ASSERT_TRUE(runtime.session.temporary);
        EXPECT_EQ(runtime.session.temporary->id, page.id());
        EXPECT_EQ(runtime.session.temporary->expires_at, grant_end);
        EXPECT_EQ(runtime.session.temporary->transport_version, 2);
        EXPECT_EQ(runtime.session.owner, account.id);
        EXPECT_EQ(runtime.session.email, "临时授权连接");
        EXPECT_EQ(runtime.session.key, key);
        // A grant carries no login, so the cookie stays empty and its requests are signed instead.
        // For the same reason the status reports no ready key although the session holds one.
        EXPECT_EQ(runtime.session.cookie, "");
        EXPECT_TRUE(runtime.session.enabled);
        EXPECT_EQ(runtime.status.email, "临时授权连接");
        EXPECT_FALSE(runtime.status.key_ready);
        EXPECT_EQ(runtime.status.temporary_expires_at, grant_end);
    }
    // Reads the file back from disk: a grant held only in memory would be gone after a restart.
    auto saved = read_secure_session(desk.world().files, desk.world().protection,
                                     desk.data_folder() / session_file_name, cloud_constants::environment);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->temporary->id, page.id());
    // A device on a grant authorises nobody, nor installs another pairing.
    EXPECT_EQ(desktop::testing::error_of(desk.call("cloud_pair_context")),
              "临时授权设备不能继续授权其他设备");
    // These are the very arguments that installed successfully above. They are refused now only
    // because the session has become a temporary one.
    EXPECT_EQ(install_error(key, page.token(), page.signing_secret()), "临时授权设备不能继续授权其他设备");

    // The grant's data goes through "/grant/data", as far as a grant reaches.
    auto held = cloud->runtime.lock();
    // The lock is held from here to the end because the calls below take the runtime by reference.
    // A command that locks the runtime itself must not be added after this line, as it would wait
    // for this test.
    CloudRuntime& runtime = **held;
    auto head = signed_grant_request(runtime, "sync", "head", JsonValue::object());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_TRUE(head->contains("cursor")) << compact_json(*head);
    // Same route and same valid grant as the "head" call, with only the action different, so the
    // refusal shows that a grant reaches some actions and not others.
    auto vault = signed_grant_request(runtime, "sync", "vault", JsonValue::object());
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error().message, "临时连接无权执行此操作");

    client.hook("grants", {{"grant", page.id()}, {"end", "revoke"}});
    auto revoked = signed_grant_request(runtime, "sync", "head", JsonValue::object());
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message, "临时授权已到期或撤销，请重新扫码");
    EXPECT_EQ(revoked.error().kind, ErrorKind::grant_ended);
    // The refusal from the service sets the local end to 0. The next request therefore fails with
    // the text of an expired grant, different from the one the service's refusal gave.
    EXPECT_EQ(runtime.session.temporary->expires_at, 0);
    auto after = signed_grant_request(runtime, "sync", "head", JsonValue::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "24 小时临时授权已到期，请重新扫码");

    // The failed requests only marked the grant as ended. This call is what removes it from the
    // session, turns syncing off and sets the text shown to the user.
    check_grant_owner(*cloud, runtime, desk.state());
    EXPECT_FALSE(runtime.session.temporary);
    EXPECT_FALSE(runtime.session.enabled);
    EXPECT_EQ(runtime.status.state, "临时授权已到期，请重新扫码");
}

// Takes one pending pairing and sends it requests that must each fail. An unchanged revision at
// the end shows that none of them had an effect.
TEST_F(PairingWithTheService, ReplayedStaleOrAlteredRequestsAreRefusedAndChangeNothing) {
    start();
    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    const JsonValue body{{"id", page.id()}, {"side", "desktop"}};

    // The first sending succeeds and uses the request up. The same object, with the same nonce and
    // signature, goes out again as the "replayed" case.
    testing::PageRequest once = page.sign("/pair/state", body);
    ASSERT_TRUE(page.send(once));
    const JsonValue before = page.state();

    struct Case {
        const char* id;
        testing::PageRequest request;
        std::string_view error;
    };
    testing::PageRequest flipped = page.sign("/pair/cancel", body);
    // The raw ends in p, a quote and a brace, so size() - 3 points at the p. 0x70 ^ 0x01 is 0x71,
    // a q, and the text stays valid JSON with a signature that no longer fits.
    flipped.raw[flipped.raw.size() - 3] ^= 0x01;  // "desktop" becomes "desktoq"
    testing::PageRequest other_path = page.sign("/pair/cancel", body);
    other_path.path = "/pair/select";
    testing::PageRequest capitals = page.sign("/pair/cancel", body);
    capitals.path = "/PAIR/CANCEL";
    // One character more than the request at the limit further down: 32'769 against 32'768.
    testing::PageRequest long_raw = page.sign("/pair/cancel", JsonValue(std::string(32'769, ' ')));
    // Apart from the replay these ask for a cancel, so one that slipped through would show as a
    // state other than "pending". The stale one is signed 360'000 ms, or six minutes, in the past.
    const std::vector<Case> cases{
        {"replayed", once, unfinished},
        {"six minutes old", page.sign("/pair/cancel", body, desk.world().clock.now_ms() - 360'000),
         unfinished},
        {"a flipped byte", flipped, unfinished},
        {"moved to another path", other_path, unfinished},
        {"path in capitals", capitals, "无效的扫码请求"},
        {"raw over 32 KiB", long_raw, "无效的扫码请求"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        PageAnswer refused = page.send(c.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error, c.error);
    }
    // A raw of exactly 32 KiB reaches the service, which refuses it for what it is.
    PageAnswer at_limit = page.send(page.sign("/pair/state", JsonValue(std::string(32'768, ' '))));
    ASSERT_FALSE(at_limit);
    EXPECT_NE(at_limit.error, "无效的扫码请求");

    ASSERT_TRUE(page.refresh());
    EXPECT_EQ(page.state()["state"], "pending");
    EXPECT_EQ(page.state()["revision"], before["revision"]);
    // Pending answers are passed on but not kept for an install.
    EXPECT_FALSE((*desk.app().cloud_state()->pairing.lock())->stage);

    // The time is a signed 64-bit number; a text or a fraction is refused before anything is sent.
    testing::PageRequest good = page.sign("/pair/state", body);
    // Starts from the arguments of a good request and changes only `time`, so the error can come
    // from nothing else.
    JsonValue args = JsonValue::parse(good.arguments());
    args["time"] = std::to_string(good.time);
    EXPECT_NE(desktop::testing::error_of(desk.call("cloud_pair_request", compact_json(args)))
                  .find("invalid args `time`"),
              std::string::npos);
    args["time"] = 1.5;
    EXPECT_NE(desktop::testing::error_of(desk.call("cloud_pair_request", compact_json(args)))
                  .find("invalid args `time`"),
              std::string::npos);
}

TEST_F(PairingWithTheService, AQrCodePastItsLifeIsRefusedWithItsText) {
    start();
    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    // Both clocks move by the same 301 seconds, just over five minutes. With only the service's
    // clock moved, the confirm would be signed 301 seconds off and could be refused for its time
    // instead of the code's age.
    client.set_clock_offset(301'000);
    desk.world().clock.advance(std::chrono::milliseconds(301'000));
    PageAnswer confirm = page.send("/pair/confirm");
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error, "二维码已过期，请刷新");
}

// The reverse of the first test: the phone is the source and the desktop keeps its own login while
// it gains the key. It also checks that the install needs no further question to the service.
TEST_F(PairingWithTheService, ASignedInDesktopWithoutTheKeyInstallsTheKeyOfAReadyPhone) {
    const std::string email = service::unique_email("pair-target");
    const std::string key = new_recovery_key();
    service::Account account = account_with_key(email, key);
    client.set_clock_offset(61'000);  // the desktop's own sign-in, a minute after the first device's
    service::Account desktop_login = service::sign_in(client, email);
    start(signed_in_session(desktop_login, std::nullopt));

    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    EXPECT_EQ(page.context()["ownerId"], account.id);
    EXPECT_EQ(page.context()["hasKey"], false);
    EXPECT_EQ(desktop::testing::error_of(desk.call("cloud_pair_key")), "请先完成密钥认证");
    // This is the third sign-in code for the same address, so the offset is twice 61'000 ms.
    client.set_clock_offset(122'000);
    PhoneProgram phone(page.qr(), {"--email", email, "--key", key});
    std::optional<std::string> received;
    ASSERT_TRUE(poll(page, [&](const JsonValue& state) {
        if (has(state, "hello") && !confirmed(state, "desktop")) {
            EXPECT_EQ(state["decision"]["kind"], "permanent-key");
            EXPECT_EQ(state["decision"]["source"], "phone");
            EXPECT_TRUE(page.hello_holds());
            EXPECT_TRUE(page.send("/pair/confirm"));
            return false;
        }
        // No envelope means the phone has not confirmed and sent its key yet. The finish goes out
        // only after the key was received.
        if (!has(state, "envelope")) return false;
        received = page.receive();
        if (received) {
            EXPECT_TRUE(page.send("/pair/finish"));
        }
        return true;
    })) << phone.output();
    // An empty `received` also compares unequal, so this covers a key that was never accepted.
    ASSERT_EQ(received, key);
    auto result = phone.result();
    ASSERT_TRUE(result) << phone.output();
    EXPECT_EQ((*result)["step"], "done") << phone.output();

    // The finish's consumed state is used as it came: no "/pair/state" goes out for the install.
    const auto timing = desk.data_folder() / pairing_timing_file_name;
    // Counts the state requests in the timing file, opening it anew on each call so that lines
    // added since the last count are seen.
    auto state_lines = [&] {
        std::ifstream in(timing);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) n += line.find("\"stage\":\"/pair/state\"") != std::string::npos;
        return n;
    };
    const std::size_t polls = state_lines();
    // Without this, a timing file that was never written would give 0 before and 0 after, and the
    // comparison below would pass for nothing.
    EXPECT_GT(polls, 0u);
    PageAnswer installed = page.install(key);
    ASSERT_TRUE(installed) << installed.error;
    EXPECT_EQ(state_lines(), polls);
    {
        std::ifstream in(timing);
        std::stringstream all;
        all << in.rdbuf();
        EXPECT_NE(all.str().find("\"stage\":\"credential\""), std::string::npos);
        EXPECT_NE(all.str().find("\"stage\":\"install.wait_lock\""), std::string::npos);
    }

    EXPECT_EQ(active_owner(), std::string(cloud_constants::environment) + ":" + account.id);
    auto held = desk.app().cloud_state()->runtime.lock();
    CloudRuntime& runtime = **held;
    EXPECT_EQ(runtime.session.key, key);
    EXPECT_TRUE(runtime.session.enabled);
    EXPECT_FALSE(runtime.session.temporary);
    EXPECT_EQ(runtime.session.email, email);
    // The install adds the key to the desktop's own login: the cookie is still the one from the
    // second sign-in, not the first device's.
    EXPECT_EQ(runtime.session.cookie, desktop_login.cookie);
    EXPECT_TRUE(runtime.status.key_ready);
}

TEST_F(PairingWithTheService, ASignOutDuringTheRoundTripTurnsTheAnswerIntoAnError) {
    start();
    PairingPage page(desk);
    ASSERT_EQ(page.create(), "");
    // Holds one state request for up to 300'000 ms, five minutes. That is longer than the waits of
    // 30 and 60 seconds below, so the answer cannot arrive before the rules are cleared.
    client.hook("faults",
                {{"rules", nlohmann::json::array({{{"path", "/neondb/rest/v1/rpc/clipboard_pairing_v2"},
                                                   {"action", "/pair/state"},
                                                   {"times", 1},
                                                   {"delayMs", 300'000}}})}});
    testing::PageRequest poll_request =
        page.sign("/pair/state", JsonValue{{"id", page.id()}, {"side", "desktop"}});
    // Called without waiting for the answer, since the account has to change while the request is
    // still on its way.
    auto answer = desk.world().shell.call_async("cloud_pair_request", poll_request.arguments());
    auto taken = [&] {
        auto reply =
            client.get("/_test/faults", {{"X-Quorvel-Admin-Token", client.environment().admin_token}});
        // Parsing without exceptions gives a discarded value for a reply that is not JSON. That is
        // no object, so it counts as "not taken yet" and the loop asks again.
        auto value = nlohmann::json::parse(reply.body, nullptr, false);
        return value.is_object() && value.value("taken", 0) >= 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!taken() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(taken());
    // The account changes while the request is held at the service; clearing the rules then lets
    // the request go on, however long the change took on a busy machine.
    (*desk.app().cloud_state()->pairing.lock())->cookie = "quorvel.session_token=another";
    client.hook("faults", {{"rules", nlohmann::json::array()}});
    // The answer is delivered through the shell's loop, so it has to be pumped here; merely
    // sleeping would not bring it in.
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.answered(answer); },
                                              std::chrono::seconds(60)));
    EXPECT_EQ(desktop::testing::error_of(*answer), "账号已变化，请重新扫码");
}

// Calls the transport directly, without a desktop, so that the clock and the cache are under the
// test's control. Moving the service's clock makes a newly issued token different from the one
// before.
TEST_F(PairingWithTheService, TheAnonymousCredentialIsReusedUntilA401) {
    platform::fake::FakeWorld world;
    const CloudEndpoints endpoints = service_endpoints();
    auto http = HttpClient::create(blocking_client_settings(endpoints.trust_anchor_pem));
    ASSERT_TRUE(http);
    // A cache of the test's own, starting empty, keeps credentials left in the process-wide one
    // out of the result. The link holds its address, so it has to outlive the link.
    PairingCredentialCache cache{std::optional<PairingCredential>()};
    PairingLink link{*http, &endpoints, &world.clock, &cache};
    auto first = fetch_pairing_credential(link);
    ASSERT_TRUE(first) << first.error().message;
    client.set_clock_offset(2'000);  // a later token would differ in its issue time
    world.clock.advance(std::chrono::seconds(2'999));
    EXPECT_EQ(fetch_pairing_credential(link), first);

    // Made by hand, as only the status matters for dropping the credential. The body has "code"
    // and no "error", so the parse fails on the status itself.
    HttpReply unauthorized;
    unauthorized.status = 401;
    unauthorized.content_type = "application/json";
    unauthorized.body = R"({"code":"UNAUTHORIZED"})";
    EXPECT_FALSE(parse_pairing_response(unauthorized, cache));
    auto renewed = fetch_pairing_credential(link);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_NE(*renewed, *first);

    client.set_clock_offset(4'000);
    // The credential renewed after the 401 is now 3'000 seconds old and must be replaced, while
    // the first was still reused at 2'999. Together the two steps fix the lifetime to within a
    // second.
    world.clock.advance(std::chrono::seconds(3'000));
    auto expired = fetch_pairing_credential(link);
    ASSERT_TRUE(expired);
    EXPECT_NE(*expired, *renewed);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
