// Two programs of one account against the sync service: signing in by code, the first device's
// recovery key and the vault check that refuses any other key, the device list with each
// device's sealed profile, turning sync off, signing out, and the service's faults.
#include <gtest/gtest.h>

#include "cloud/testing/cloud_desktop.hpp"

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* devices_path = "/neondb/rest/v1/rpc/clipboard_devices_v2";
constexpr const char* sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";

// A wrong code for `code`: the same length, every digit moved on by one.
std::string wrong_code(std::string code) {
    for (char& c : code) c = c == '9' ? '0' : char(c + 1);
    return code;
}

// Moves `desk`'s clock on until its list holds exactly `ids`, in that order.
bool wait_for_devices(CloudDesktop& desk, const std::vector<std::string>& ids) {
    return desk.wait_until([&] { return desk.device_ids() == ids; }, seconds(2));
}

std::string device_error(CloudDesktop& desk) {
    JsonValue error = desk.device_list()["error"];
    return error.is_string() ? error.get<std::string>() : "";
}

class AccountsEndToEnd : public CloudServiceTest {};

TEST_F(AccountsEndToEnd, TwoDevicesShareTheAccountKeyAndListEachOther) {
    const std::string email = sync_testing::unique_email("two-desktops");
    // The address is sent trimmed.
    EXPECT_EQ(a.call("cloud_send_code", {{"email", "  " + email + " "}}), JsonValue());
    JsonValue signed_in =
        a.call("cloud_login", {{"email", "\t" + email}, {"code", service.latest_code(email)}});
    EXPECT_EQ(signed_in["state"], "已登录，等待启用同步");
    EXPECT_EQ(signed_in["email"], email);
    EXPECT_EQ(signed_in["enabled"], false);
    EXPECT_EQ(a.events("connected_devices_changed"), 1u);  // the first sign-in of this device
    EXPECT_EQ(a.status(), signed_in);
    // One code a minute per address: B asks a minute later on the service's clock.
    service.set_clock_offset(61'000);
    EXPECT_EQ(b.sign_in(email)["state"], "已登录，等待启用同步");

    // The first device makes the key; a second call finds it held and makes none.
    JsonValue key = a.call("cloud_enable");
    ASSERT_TRUE(key.is_string());
    EXPECT_EQ(key.get<std::string>().size(), 43u);
    EXPECT_EQ(a.call("cloud_enable", {{"recoveryKey", nullptr}}), JsonValue());
    EXPECT_EQ(a.call("cloud_recovery_key"), key);
    // A typed key wins over the held one, and a wrong one changes nothing.
    EXPECT_EQ(a.error("cloud_enable", {{"recoveryKey", std::string(43, 'A')}}), "恢复密钥不匹配或内容已损坏");
    EXPECT_EQ(a.call("cloud_recovery_key"), key);

    // B must bring the first device's key; another well-formed key does not open the vault check.
    EXPECT_EQ(b.error("cloud_enable"), "该账号已有加密数据，请输入首次设备的恢复密钥");
    EXPECT_EQ(b.error("cloud_enable", {{"recoveryKey", std::string(43, 'A')}}), "恢复密钥不匹配或内容已损坏");
    EXPECT_EQ(b.error("cloud_enable", {{"recoveryKey", "short"}}), "恢复密钥格式不正确，应为 43 个字符");
    EXPECT_EQ(b.status()["enabled"], false);
    EXPECT_EQ(b.call("cloud_enable", {{"recoveryKey", " " + key.get<std::string>() + "\n"}}), JsonValue());
    EXPECT_EQ(b.call("cloud_recovery_key"), key);
    EXPECT_EQ(b.error("cloud_login", {{"email", email}, {"code", "123456"}}), "请先关闭同步再切换账号");

    // Each lists both, itself first, with the other's profile as that device sealed it.
    const std::string a_id = a.device_id();
    const std::string b_id = b.device_id();
    ASSERT_TRUE(wait_for_devices(b, {b_id, a_id}));
    ASSERT_TRUE(wait_for_devices(a, {a_id, b_id}));
    // The service holds the profiles sealed only.
    const std::string stored = sync_testing::query_value(
        service.environment(), "SELECT profile::text FROM sync_data.devices WHERE device_id = $1::uuid",
        {a_id});
    EXPECT_NE(stored.find("ciphertext"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("desk-a"), std::string::npos) << stored;
    JsonValue list = b.device_list();
    EXPECT_EQ(list["error"], JsonValue());
    JsonValue listed_self = list["devices"][0];
    EXPECT_TRUE(listed_self["lastSeen"].is_string()) << listed_self;
    listed_self["lastSeen"] = nullptr;  // this device as the service lists it, beside its own view
    EXPECT_EQ(list["local"], listed_self);
    const JsonValue& self = list["devices"][0];
    EXPECT_EQ(self["name"], "desk-b");
    EXPECT_EQ(self["platform"], "FakeOS");
    EXPECT_EQ(self["deviceType"], "laptop");
    EXPECT_EQ(self["systemVersion"], "FakeOS 2 (laptop edition)");
    EXPECT_EQ(self["isLocal"], true);
    const JsonValue& other = list["devices"][1];
    EXPECT_EQ(other["name"], "desk-a");
    EXPECT_EQ(other["deviceType"], "monitor");
    EXPECT_EQ(other["systemVersion"], "FakeOS 1");
    EXPECT_EQ(other["isLocal"], false);
    EXPECT_EQ(other["temporaryExpiresAt"], JsonValue());
    EXPECT_TRUE(other["lastSeen"].is_string()) << other;
    EXPECT_TRUE(a.wait_until([&] { return a.status()["connected"] == true; }));
    EXPECT_EQ(a.device_list()["devices"][1]["name"], "desk-b");

    // B turns sync off: it keeps its account and key, lists nothing, and leaves A's list.
    EXPECT_EQ(b.call("cloud_disable", {{"logout", false}}), JsonValue());
    JsonValue off = b.status();
    EXPECT_EQ(off["state"], "同步已关闭");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["connected"], false);
    EXPECT_EQ(off["email"], email);
    EXPECT_EQ(b.device_ids(), std::vector<std::string>{});
    EXPECT_EQ(b.call("cloud_recovery_key"), key);
    ASSERT_TRUE(wait_for_devices(a, {a_id}));

    // Signing in again to the same account keeps the key and the list's events; sync comes back on
    // without a key typed.
    service.set_clock_offset(122'000);
    const std::size_t list_changes = b.events("connected_devices_changed");
    EXPECT_EQ(b.sign_in(email)["keyReady"], true);
    EXPECT_EQ(b.events("connected_devices_changed"), list_changes);
    EXPECT_EQ(b.call("cloud_enable", {{"recoveryKey", nullptr}}), JsonValue());
    ASSERT_TRUE(wait_for_devices(b, {b_id, a_id}));
    EXPECT_EQ(b.call("cloud_disable", {{"logout", false}}), JsonValue());
    ASSERT_TRUE(wait_for_devices(a, {a_id}));

    // Both sign out: no account, no key.
    for (CloudDesktop* desk : {&a, &b}) {
        SCOPED_TRACE(desk->device_name);
        const std::size_t changes = desk->events("connected_devices_changed");
        EXPECT_EQ(desk->call("cloud_disable", {{"logout", true}}), JsonValue());
        EXPECT_EQ(desk->events("connected_devices_changed"), changes + 2);
        JsonValue out = desk->status();
        EXPECT_EQ(out["state"], "未登录");
        EXPECT_EQ(out["email"], JsonValue());
        EXPECT_EQ(out["keyReady"], false);
        EXPECT_EQ(desk->error("cloud_recovery_key"), "尚未创建恢复密钥");
        EXPECT_EQ(desk->error("cloud_enable"), "请先登录");
    }
}

// Two first devices at once: each makes a key, the service keeps the first check it stores, and the
// device whose key does not open it is refused and then needs the other's key.
TEST_F(AccountsEndToEnd, TwoDevicesEnablingAtOnceEndWithOneKey) {
    const std::string email = sync_testing::unique_email("race");
    a.sign_in(email);
    service.set_clock_offset(61'000);
    b.sign_in(email);
    auto first = a.desk.world().shell.call_async("cloud_enable", "{}");
    auto second = b.desk.world().shell.call_async("cloud_enable", "{}");
    const auto end = std::chrono::steady_clock::now() + wait_limit;
    while (!(a.desk.world().shell.answered(first) && b.desk.world().shell.answered(second)) &&
           std::chrono::steady_clock::now() < end) {
        a.desk.world().shell.pump_until([&] { return a.desk.world().shell.answered(first); },
                                        milliseconds(50));
        b.desk.world().shell.pump_until([&] { return b.desk.world().shell.answered(second); },
                                        milliseconds(50));
    }
    ASSERT_TRUE(a.desk.world().shell.answered(first) && b.desk.world().shell.answered(second));
    ASSERT_NE(first->ok(), second->ok()) << first->text << " / " << second->text;
    CloudDesktop& winner = first->ok() ? a : b;
    CloudDesktop& loser = first->ok() ? b : a;
    const platform::fake::Answer& refused = first->ok() ? *second : *first;
    // Refused at the first vault read when the other's check was already stored, else at the second.
    EXPECT_TRUE(refused.text == "该账号已有加密数据，请输入首次设备的恢复密钥" ||
                refused.text == "恢复密钥不匹配或内容已损坏")
        << refused.text;
    const JsonValue key = *parse_json((first->ok() ? *first : *second).text);
    ASSERT_TRUE(key.is_string());
    EXPECT_EQ(loser.status()["enabled"], false);
    EXPECT_EQ(loser.call("cloud_enable", {{"recoveryKey", key}}), JsonValue());
    EXPECT_EQ(winner.call("cloud_recovery_key"), key);
    EXPECT_EQ(loser.call("cloud_recovery_key"), key);
}

// Replies that stop "cloud_enable" part-way, and what stays of it.
TEST_F(AccountsEndToEnd, EnablingStopsAtABadReplyAndKeepsAKeyTheAccountAlreadySeals) {
    const std::string email = sync_testing::unique_email("enable-faults");
    a.sign_in(email);
    // A head without a cursor comes after the check is stored: the key made for it is held all the
    // same, else no device could ever open the account's check again.
    set_faults({{{"path", sync_path}, {"action", "head"}, {"status", 200}, {"body", "{}"}, {"times", 1}}});
    EXPECT_EQ(a.error("cloud_enable"), "游标无效");
    const JsonValue key = a.call("cloud_recovery_key");
    ASSERT_TRUE(key.is_string());
    EXPECT_EQ(a.call("cloud_enable"), JsonValue());
    EXPECT_EQ(a.status()["enabled"], true);

    // A cursor the scope already has is kept by a later "cloud_enable".
    std::string scope;
    {
        auto runtime = a.desk.app().cloud_state()->runtime.lock();
        scope = format_account_scope(**runtime);
    }
    auto cursor = [&] {
        auto runtime = a.desk.state().runtime->lock();
        auto value =
            (*runtime)->store.use([&](HistoryStore& s) { return get_sync_state(s, "cursor:" + scope); });
        return value && *value ? **value : std::string("<none>");
    };
    EXPECT_EQ(cursor(), "0");
    {
        auto runtime = a.desk.state().runtime->lock();
        ASSERT_TRUE((*runtime)->store.use(
            [&](HistoryStore& s) { return set_sync_state(s, "cursor:" + scope, "5"); }));
    }
    EXPECT_EQ(a.call("cloud_enable"), JsonValue());
    EXPECT_EQ(cursor(), "5");

    // A check that opens under the key but seals another text is refused.
    std::string owner;
    {
        auto runtime = a.desk.app().cloud_state()->runtime.lock();
        owner = (*runtime)->session.owner;
    }
    const std::string context = std::string(cloud_constants::environment) + ":" + owner + ":vault-check";
    const std::string other = "quorvel-vault-check-v999";
    auto sealed = crypto::seal_envelope(
        key.get<std::string>(), ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()),
        ByteView(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
    ASSERT_TRUE(sealed);
    set_faults({{{"path", sync_path},
                 {"action", "vault"},
                 {"status", 200},
                 {"body", compact_json(JsonValue{{"check", *parse_json(*sealed)}})},
                 {"times", 2}}});
    service.set_clock_offset(61'000);
    b.sign_in(email);
    EXPECT_EQ(b.error("cloud_enable", {{"recoveryKey", key}}), "恢复密钥不匹配");
    EXPECT_EQ(b.error("cloud_recovery_key"), "尚未创建恢复密钥");
}

// Turning sync on completes or changes nothing: with "active_owner" unwritable sync stays off,
// here and in the saved session, and the status shows why; once the store takes it, it goes on.
TEST_F(AccountsEndToEnd, EnablingThatCannotWriteTheOwnerChangesNothing) {
    a.sign_in(sync_testing::unique_email("enable-owner"));
    {
        auto runtime = a.desk.state().runtime->lock();
        ASSERT_TRUE((*runtime)->store.use(
            [](HistoryStore& store) { return refuse_sync_state_key(store, "active_owner"); }));
    }
    const std::string error = a.error("cloud_enable");
    EXPECT_NE(error.find("disk is full"), std::string::npos) << error;
    JsonValue status = a.status();
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["state"], "已登录，等待启用同步");
    EXPECT_EQ(status["lastError"], error);
    auto runtime = a.desk.app().cloud_state()->runtime.lock();
    ASSERT_TRUE(runtime);
    EXPECT_FALSE((*runtime)->session.enabled);
    auto saved = read_secure_session(a.desk.world().files, a.desk.world().protection,
                                     (*runtime)->session_path, cloud_constants::environment);
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE((*saved)->enabled);
    // The key the account's check now seals is kept all the same.
    EXPECT_EQ((*saved)->key, (*runtime)->session.key);
    EXPECT_TRUE((*saved)->key.has_value());
}

TEST_F(AccountsEndToEnd, TheProfileGoesEveryThirtySecondsAndTheListEverySecond) {
    a.sign_in(sync_testing::unique_email("heartbeat"));
    ASSERT_TRUE(a.call("cloud_enable").is_string());
    const std::string id = a.device_id();
    ASSERT_TRUE(wait_for_devices(a, {id}));
    // Each heartbeat stores a new seal of the profile (a fresh nonce); a list request stores nothing.
    auto stored_profile = [&] {
        return sync_testing::query_value(
            service.environment(), "SELECT profile::text FROM sync_data.devices WHERE device_id = $1::uuid",
            {id});
    };
    const std::string first = stored_profile();
    const std::size_t list_changes = a.events("connected_devices_changed");
    set_faults({{{"path", devices_path}, {"delayMs", 1}, {"times", 1000}}});  // counts the requests only
    for (int refresh = 0; refresh < 3; ++refresh) {
        const std::int64_t taken = faults_taken();
        a.advance(seconds(2));
        ASSERT_TRUE(a.wait_until([&] { return faults_taken() > taken; }));
        // The worker's cycle ends, and with it the refresh sets its next due time.
        ASSERT_TRUE(a.desk.app().cloud_state()->runtime.lock());
    }
    EXPECT_EQ(stored_profile(), first);
    EXPECT_EQ(a.events("connected_devices_changed"), list_changes);  // the same list: no news
    a.advance(seconds(30));
    EXPECT_TRUE(a.wait_until([&] { return stored_profile() != first; }));
}

TEST_F(AccountsEndToEnd, CodesThatDoNotSignIn) {
    const std::string email = sync_testing::unique_email("codes");
    EXPECT_EQ(a.call("cloud_send_code", {{"email", email}}), JsonValue());
    // Asked again within the minute.
    EXPECT_EQ(a.error("cloud_send_code", {{"email", email}}), "尝试次数过多，请稍后重新获取验证码");
    const std::string code = service.latest_code(email);
    EXPECT_EQ(a.error("cloud_login", {{"email", email}, {"code", wrong_code(code)}}),
              "验证码无效或已过期，请重新获取");
    EXPECT_EQ(a.status()["state"], "未登录");

    // After its ten minutes a code signs in no more; a new one does.
    service.set_clock_offset(11 * 60'000);
    EXPECT_EQ(a.error("cloud_login", {{"email", email}, {"code", code}}), "验证码无效或已过期，请重新获取");
    EXPECT_EQ(a.call("cloud_send_code", {{"email", email}}), JsonValue());
    JsonValue signed_in = a.call("cloud_login", {{"email", email}, {"code", service.latest_code(email)}});
    EXPECT_EQ(signed_in["email"], email);
}

// One device with sync on, its list read once.
class AccountFaults : public CloudServiceTest {
  protected:
    void SetUp() override {
        CloudServiceTest::SetUp();
        a.sign_in(sync_testing::unique_email("faults"));
        ASSERT_TRUE(a.call("cloud_enable").is_string());
        ASSERT_TRUE(wait_for_devices(a, {a.device_id()}));
    }
};

TEST_F(AccountFaults, TheServiceDownShowsInTheListAndIsRetriedEveryTenSeconds) {
    set_faults({{{"path", devices_path}, {"drop", true}, {"times", 1000}}});
    a.advance(seconds(2));
    ASSERT_TRUE(a.wait_until([&] { return device_error(a) == "无法更新云端设备列表"; }));
    EXPECT_EQ(a.status()["connected"], false);
    EXPECT_EQ(a.device_ids(), std::vector<std::string>{a.device_id()});  // the cached list stays
    const std::int64_t taken = faults_taken();
    // The next attempt comes ten seconds after the failure, not with the second-by-second list.
    a.advance(seconds(10));
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() > taken; }));

    set_faults(nlohmann::json::array());
    ASSERT_TRUE(a.wait_until([&] { return device_error(a).empty(); }, seconds(2)));
    EXPECT_TRUE(a.wait_until([&] { return a.status()["connected"] == true; }));
    // The sign-in paths answer the service's absence with their own text.
    set_faults({{{"path", "/neondb/auth/email-otp/send-verification-otp"}, {"drop", true}}});
    EXPECT_EQ(b.error("cloud_send_code", {{"email", sync_testing::unique_email("down")}}),
              "无法连接登录服务");
    // Turning sync off and signing out need no service.
    set_faults({{{"path", devices_path}, {"drop", true}, {"times", 10}},
                {{"path", "/neondb/auth/sign-out"}, {"drop", true}, {"times", 10}}});
    EXPECT_EQ(a.call("cloud_disable", {{"logout", true}}), JsonValue());
    EXPECT_EQ(a.status()["state"], "未登录");
    EXPECT_GE(faults_taken(), 2);  // the disconnect report and the sign-out (and maybe a refresh)
}

// With a service that holds every request, turning sync off and signing out is done within the few
// seconds it gives the service, and the status names what the service was not told; the worker's
// own request, held too, does not make the command wait.
TEST_F(AccountFaults, TurningSyncOffWithTheServiceStalledEndsWithinSeconds) {
    JsonValue rules = JsonValue::array();
    for (const char* path :
         {devices_path, sync_path, "/neondb/auth/sign-out", "/neondb/auth/get-session", "/neondb/auth/token"})
        rules.push_back({{"path", path}, {"stallMs", 300'000}});
    set_faults(rules);
    a.advance(seconds(2));
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() > 0; }));  // the worker is held
    auto& shell = a.desk.world().shell;
    const auto asked = std::chrono::steady_clock::now();
    auto disabled = shell.call_async("cloud_disable", R"({"logout":true})");
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(disabled); }, wait_limit));
    // Far less than one request's own limits (fifteen seconds without a byte, thirty in all).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(15));
    EXPECT_EQ(desktop::testing::json_of(*disabled), "null");
    JsonValue status = a.status();
    EXPECT_EQ(status["state"], "未登录");
    EXPECT_EQ(status["lastError"], "未能通知云端本机已断开；未能通知云端退出登录");
    set_faults(JsonValue::array());
}

// The pass's request that the service holds ends once a command waits for the CloudRuntime lock:
// the command answers at once, and the pass runs again after it.
TEST_F(AccountFaults, ACommandDoesNotWaitForTheWorkersStalledRequest) {
    // The first pull is held; later ones pass and are counted.
    set_faults({{{"path", sync_path}, {"action", "pull"}, {"stallMs", 300'000}, {"times", 1}},
                {{"path", sync_path}, {"action", "pull"}, {"delayMs", 1}, {"times", 1000}}});
    a.advance(seconds(2));
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() > 0; }));
    auto& shell = a.desk.world().shell;
    const auto asked = std::chrono::steady_clock::now();
    auto key = shell.call_async("cloud_recovery_key", "{}");
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(key); }, wait_limit));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(15));
    EXPECT_TRUE(key->ok()) << key->text;
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() > 1; }));
    EXPECT_TRUE(a.wait_until([&] {
        JsonValue status = a.status();
        return status["state"] == "已连接" && status["lastError"].is_null();
    })) << a.status().dump();
}

// The end of the program does not wait for the worker's request that the service holds.
TEST_F(AccountFaults, TheProgramEndsWhileTheWorkersRequestIsHeld) {
    set_faults({{{"path", sync_path}, {"action", "pull"}, {"stallMs", 300'000}}});
    a.advance(seconds(2));
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() > 0; }));
    const auto asked = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(15));
}

TEST_F(AccountFaults, ARefusedBearerFailsOneRefreshAndTheNextFetchesAnother) {
    // The refusal is the gateway's alone: the bearer itself still holds at the service, so only a
    // client that drops it asks for another (counted by a rule that only delays).
    set_faults({{{"path", devices_path},
                 {"status", 401},
                 {"times", 1},
                 {"body", R"({"code":"UNAUTHORIZED","message":"bearer expired"})"}},
                {{"path", "/neondb/auth/token"}, {"delayMs", 1}, {"times", 1000}}});
    ASSERT_TRUE(a.wait_until([&] { return !device_error(a).empty(); }, seconds(2)));
    EXPECT_EQ(a.status()["connected"], false);
    ASSERT_TRUE(a.wait_until([&] { return device_error(a).empty(); }, seconds(2)));
    EXPECT_TRUE(a.wait_until([&] { return a.status()["connected"] == true; }));
    EXPECT_GE(faults_taken(), 2);  // the refusal, then at least one new bearer (the pass may ask first)
}

TEST_F(AccountFaults, ASessionEndedAtTheServiceAsksForANewSignIn) {
    sync_testing::query_value(service.environment(), "DELETE FROM sync_data.sessions");
    ASSERT_TRUE(a.wait_until([&] { return device_error(a) == "登录已过期，请重新登录"; }, seconds(5)));
    // It stays so: the later attempts (counted by a rule that only delays) find the session gone.
    set_faults({{{"path", "/neondb/auth/get-session"}, {"delayMs", 1}, {"times", 1000}}});
    ASSERT_TRUE(a.wait_until([&] { return faults_taken() >= 2; }, seconds(5)));
    EXPECT_EQ(device_error(a), "登录已过期，请重新登录");
    JsonValue status = a.status();
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["enabled"], true);
}

}  // namespace
}  // namespace quorvel::desktop::cloud::testing
