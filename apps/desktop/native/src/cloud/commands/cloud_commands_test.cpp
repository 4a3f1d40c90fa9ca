#include "cloud/commands/cloud_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/session_file.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;
using desktop::testing::error_of;
using desktop::testing::json_of;

constexpr const char* long_text = "云端组件未启动，请退出后重试";
constexpr const char* short_text = "云端组件未启动";

// A pass that runs until `stops` holds (a minute at most), then ends as a pass cut short does.
Status run_until(const std::function<bool()>& stops) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stops() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gave_way_failure();
}

// The program with a saved session, pointed at a service that is not there (nothing listens on
// its port), so every request fails at once without leaving the machine.
class CloudCommandsTest : public ::testing::Test {
  public:
    void save(Secrets session) {
        std::filesystem::create_directories(desk.data_folder());
        if (session.environment.empty()) session.environment = std::string(cloud_constants::environment);
        if (session.device.empty()) session.device = device;
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
    }
    static AppOptions options() {
        AppOptions options;
        options.cloud_endpoints = cloud::testing::unreachable_service();
        return options;
    }
    // The options with `pass` as the sync pass and a device refresh that only marks the list read.
    static AppOptions with_pass(std::function<Status(CloudState&, CloudRuntime&, const AppState&)> pass) {
        SyncSteps steps;
        steps.refresh_devices = [](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
            runtime.devices_ok = true;
            return {};
        };
        steps.sync_pass = std::move(pass);
        AppOptions options = CloudCommandsTest::options();
        options.cloud_sync_steps = std::make_shared<const SyncSteps>(std::move(steps));
        return options;
    }
    void start() {
        ASSERT_TRUE(desk.restart({"quorvel", "--background"}, options())) << desk.world().error_output();
    }
    // A saved session of a temporary grant ("grant-7"), with sync on or off.
    static Secrets temporary_session(bool enabled) {
        Secrets session = cloud::testing::enabled_session();
        session.enabled = enabled;
        session.temporary = TemporaryGrant{"grant-7", "t", "s", 1'900'000'000'000, 2};
        return session;
    }
    std::optional<std::string> sync_state(std::string_view key) {
        auto runtime = desk.state().runtime->lock();
        auto value = (*runtime)->store.use([&](HistoryStore& s) { return get_sync_state(s, key); });
        return value ? *value : std::nullopt;
    }
    Status set_sync_value(std::string_view key, std::string_view value) {
        auto runtime = desk.state().runtime->lock();
        return (*runtime)->store.use([&](HistoryStore& s) { return set_sync_state(s, key, value); });
    }
    std::string scope() {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        return format_account_scope(**runtime);
    }
    CloudStatus published() {
        auto status = desk.app().cloud_state()->published_status.lock();
        return status ? **status : CloudStatus{};
    }
    // The last error of each "cloud_status_changed" sent while `act` ran (a pass that runs right
    // after a command may replace the command's at once).
    std::vector<std::optional<std::string>> errors_shown(const std::function<void()>& act) {
        struct Shown {
            std::mutex mutex;
            std::vector<std::optional<std::string>> errors;
        };
        auto shown = std::make_shared<Shown>();
        desk.world().shell.set_emit_observer([this, shown](const platform::fake::EmittedEvent& event) {
            if (event.name != "cloud_status_changed") return;
            std::lock_guard lock(shown->mutex);
            shown->errors.push_back(published().last_error);
        });
        act();
        desk.world().shell.set_emit_observer(nullptr);
        std::lock_guard lock(shown->mutex);
        return shown->errors;
    }
    static bool among(const std::vector<std::optional<std::string>>& errors, const std::string& error) {
        return std::find(errors.begin(), errors.end(), std::optional<std::string>(error)) != errors.end();
    }

    const std::string device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
    Desktop desk;
};

TEST_F(CloudCommandsTest, AnswersWithoutTheCloudComponent) {
    Secrets elsewhere = cloud::testing::enabled_session();
    elsewhere.environment = std::string(cloud_constants::environment.substr(0, 44)) + "x";
    save(elsewhere);
    start();
    ASSERT_FALSE(desk.app().cloud_state());
    struct Case {
        const char* command;
        const char* arguments;
        std::string error;
    };
    const std::vector<Case> cases{
        {"cloud_status", "{}", long_text},
        {"cloud_send_code", R"({"email":"  a@b.example "})", long_text},
        {"cloud_send_code", R"({"email":"a b@c"})", "请输入有效邮箱"},
        {"cloud_send_code", R"({"email":"nobody"})", "请输入有效邮箱"},
        {"cloud_send_code", "{}",
         "invalid args `email` for command `cloud_send_code`: command cloud_send_code missing required key "
         "email"},
        {"cloud_login", R"({"email":"a@b","code":"012345"})", long_text},
        {"cloud_login", R"({"email":"a@b","code":" 12345"})", "请输入 6 位验证码"},
        {"cloud_login", R"({"email":"a@b","code":"12a456"})", "请输入 6 位验证码"},
        {"cloud_login", R"({"email":"a@b"})",
         "invalid args `code` for command `cloud_login`: command cloud_login missing required key code"},
        {"cloud_enable", "{}", long_text},
        {"cloud_enable", R"({"recoveryKey":null})", long_text},
        {"cloud_disable", R"({"logout":false})", long_text},
        {"cloud_disable", "{}",
         "invalid args `logout` for command `cloud_disable`: command cloud_disable missing required key "
         "logout"},
        {"cloud_recovery_key", "{}", long_text},
        {"cloud_copy_recovery_key", "{}", short_text},
        {"cloud_download_history", "{}", short_text},
        {"cloud_devices", "{}", short_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.arguments);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), c.error);
    }
}

TEST_F(CloudCommandsTest, SignedOutAnswersWithoutTheService) {
    start();
    EXPECT_EQ(json_of(desk.call("cloud_status")),
              R"({"email":null,"enabled":false,"keyReady":false,"state":"未登录","lastError":null,)"
              R"("lastSuccess":null,"connected":false,"historyDownloading":false,"historyError":null,)"
              R"("temporaryExpiresAt":null})");
    struct Case {
        const char* command;
        const char* arguments;
        const char* error;
    };
    const std::vector<Case> cases{
        {"cloud_send_code", R"({"email":" a@b.example "})", "无法连接登录服务"},
        {"cloud_login", R"({"email":"a@b.example","code":"012345"})", "无法连接登录服务"},
        {"cloud_enable", "{}", "请先登录"},
        {"cloud_enable", R"({"recoveryKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", "请先登录"},
        {"cloud_recovery_key", "{}", "尚未创建恢复密钥"},
        {"cloud_copy_recovery_key", "{}", "尚未创建恢复密钥"},
        {"cloud_download_history", "{}", "请先开启云同步"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.arguments);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), c.error);
    }
    EXPECT_EQ(sync_state("cursor:" + scope()), std::nullopt);
    // Signing out while signed out is how the page leaves a half-done sign-in; it needs no service.
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":true})")), "null");
    EXPECT_EQ(published().state, "未登录");
}

TEST_F(CloudCommandsTest, TheDeviceListShowsThisDeviceAndTheLastRefreshError) {
    save(cloud::testing::enabled_session());
    start();
    // The cached list of the account, as an earlier refresh left it, is the list of the next start.
    ConnectedDevice phone{"0aaa0000-0000-4000-8000-000000000000",
                          "Phone",
                          "iOS",
                          "smartphone",
                          "17",
                          false,
                          "2026-01-02T03:04:05Z",
                          std::nullopt};
    ASSERT_TRUE(set_sync_value("devices:" + scope(), serialize_connected_device_list({phone})));
    start();
    // With the service away the refresh fails: the cached list stays beside its error.
    std::string list;
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] {
            list = json_of(desk.call("cloud_devices"));
            return list.find(R"("error":null)") == std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(
        list,
        R"({"devices":[{"id":"0aaa0000-0000-4000-8000-000000000000","name":"Phone","platform":"iOS",)"
        R"("deviceType":"smartphone","systemVersion":"17","isLocal":false,"lastSeen":"2026-01-02T03:04:05Z",)"
        R"("temporaryExpiresAt":null}],"local":{"id":")" +
            device +
            R"(","name":"fake-desk","platform":"FakeOS","deviceType":"monitor","systemVersion":"FakeOS 1",)"
            R"("isLocal":true,"lastSeen":null,"temporaryExpiresAt":null},"error":"无法连接登录服务"})");
    EXPECT_TRUE(desk.world().shell.pump_until([&] { return published().enabled && !published().connected; }));
}

// Turning sync off empties the list, here and in the store (a start shows the stored one at once),
// and drops the last refresh's error: with sync off nothing refreshes either, so neither would
// ever go away, not even across a restart.
TEST_F(CloudCommandsTest, TurningSyncOffLeavesNoListAndNoRefreshErrorBehind) {
    save(cloud::testing::enabled_session());
    start();
    ConnectedDevice phone{"0aaa0000-0000-4000-8000-000000000000",
                          "Phone",
                          "iOS",
                          "smartphone",
                          "17",
                          false,
                          std::nullopt,
                          std::nullopt};
    ASSERT_TRUE(set_sync_value("devices:" + scope(), serialize_connected_device_list({phone})));
    start();
    // The service is away: the refresh fails, the stored list stays beside the error.
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] { return json_of(desk.call("cloud_devices")).find(R"("error":null)") == std::string::npos; },
        std::chrono::seconds(30)));
    ASSERT_NE(json_of(desk.call("cloud_devices")).find("Phone"), std::string::npos);
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":false})")), "null");
    const std::string off = json_of(desk.call("cloud_devices"));
    EXPECT_EQ(off.find(R"("devices":[])"), 1u) << off;
    EXPECT_NE(off.find(R"("error":null)"), std::string::npos) << off;
    start();
    EXPECT_FALSE(published().enabled);
    EXPECT_EQ(json_of(desk.call("cloud_devices")).find(R"("devices":[])"), 1u);
}

TEST_F(CloudCommandsTest, KeyCommandsOfASignedInDevice) {
    save(cloud::testing::enabled_session());
    start();
    const std::string key = *cloud::testing::enabled_session().key;
    EXPECT_EQ(json_of(desk.call("cloud_recovery_key")), "\"" + key + "\"");

    // Copied as the program's own write with the exclusion format: never recorded.
    EXPECT_EQ(json_of(desk.call("cloud_copy_recovery_key")), "null");
    auto contents = desk.world().clipboard.contents();
    EXPECT_TRUE(contents.contains(platform::format::exclude_from_monitoring));
    ASSERT_TRUE(contents.contains(platform::format::unicode_text));
    {
        auto runtime = desk.state().runtime->lock();
        EXPECT_TRUE((*runtime)->own_clipboard_write);
    }
    desk.world().clipboard.copy_text(u"copied after the key");
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] {
            return json_of(desk.call("query_history", R"({"query":{}})")).find("copied after the key") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(json_of(desk.call("query_history", R"({"query":{}})")).find(key), std::string::npos);

    // The history download: cursor "0" and the flag; a second request while it runs changes nothing.
    EXPECT_EQ(json_of(desk.call("cloud_download_history")), "null");
    EXPECT_EQ(sync_state("cursor:" + scope()), "0");
    EXPECT_TRUE(published().history_downloading);
    ASSERT_TRUE(set_sync_value("cursor:" + scope(), "41"));
    EXPECT_EQ(json_of(desk.call("cloud_download_history")), "null");
    EXPECT_EQ(sync_state("cursor:" + scope()), "41");

    // Off without a network: the account and key stay; signing out drops them, two list events.
    const std::size_t changes = desk.world().shell.count("connected_devices_changed");
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":false})")), "null");
    EXPECT_EQ(published().state, "同步已关闭");
    EXPECT_FALSE(published().enabled);
    EXPECT_FALSE(published().history_downloading);
    EXPECT_EQ(published().email, "user@example.com");
    EXPECT_EQ(sync_state("active_owner"), "");
    EXPECT_EQ(json_of(desk.call("cloud_recovery_key")), "\"" + key + "\"");
    EXPECT_EQ(error_of(desk.call("cloud_download_history")), "请先开启云同步");
    EXPECT_EQ(desk.world().shell.count("connected_devices_changed"), changes + 1);
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":true})")), "null");
    EXPECT_EQ(desk.world().shell.count("connected_devices_changed"), changes + 3);
    EXPECT_EQ(published().state, "未登录");
    EXPECT_EQ(published().email, std::nullopt);
    EXPECT_EQ(error_of(desk.call("cloud_recovery_key")), "尚未创建恢复密钥");
    // What a restart finds: signed out.
    auto saved = read_secure_session(desk.world().files, desk.world().protection,
                                     desk.data_folder() / session_file_name, cloud_constants::environment);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->owner, "");
    EXPECT_EQ((*saved)->key, std::nullopt);
    EXPECT_FALSE((*saved)->enabled);
}

TEST_F(CloudCommandsTest, ATemporaryConnectionHasNoKeyToExport) {
    save(temporary_session(true));
    start();
    EXPECT_EQ(error_of(desk.call("cloud_recovery_key")), "临时授权不提供恢复密钥导出");
    EXPECT_EQ(error_of(desk.call("cloud_copy_recovery_key")), "临时授权不提供恢复密钥导出");
    EXPECT_EQ(error_of(desk.call("cloud_enable", R"({"recoveryKey":"  x "})")),
              "临时连接不能替换恢复密钥，请先退出临时连接");
    EXPECT_NE(json_of(desk.call("cloud_devices"))
                  .find(R"("isLocal":true,"lastSeen":null,"temporaryExpiresAt":1900000000000})"),
              std::string::npos);
}

// "cloud_status" and "cloud_devices" read what the worker published, so they answer while a cycle
// holds the CloudRuntime lock, even one stuck in a step that never looks up.
TEST_F(CloudCommandsTest, TheStatusAndTheListAnswerWhileACycleHoldsTheRuntime) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    AppOptions held = with_pass([gate](CloudState&, CloudRuntime&, const AppState&) -> Status {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
        return {};
    });
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, held)) << desk.world().error_output();
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->release(); }
    } release_at_end{gate};
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
    }
    EXPECT_NE(json_of(desk.call("cloud_status")).find(R"("email":"user@example.com","enabled":true)"),
              std::string::npos);
    auto devices = desk.world().shell.call_async("cloud_devices");
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.answered(devices); },
                                              std::chrono::seconds(30)));
    EXPECT_NE(json_of(*devices).find(R"("local":{"id":")" + device + R"(","name":"fake-desk")"),
              std::string::npos)
        << json_of(*devices);
}

// A command that needs the CloudRuntime lock makes a running pass end at its next look, without
// counting as a failure; once the command is done the pass runs again at once.
TEST_F(CloudCommandsTest, ACommandThatNeedsTheRuntimeMakesThePassGiveWay) {
    auto passes = std::make_shared<std::atomic<int>>(0);
    AppOptions held = with_pass([passes](CloudState& state, CloudRuntime&, const AppState&) -> Status {
        if (passes->fetch_add(1) > 0) return {};
        return run_until([&] { return pass_must_stop(state); });
    });
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, held)) << desk.world().error_output();
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return passes->load() == 1; }, std::chrono::seconds(30)));
    auto key = desk.world().shell.call_async("cloud_recovery_key");
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.answered(key); },
                                              std::chrono::seconds(30)));
    EXPECT_EQ(json_of(*key), "\"" + *cloud::testing::enabled_session().key + "\"");
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] { return passes->load() >= 2 && published().state == "已连接"; }, std::chrono::seconds(30)));
    EXPECT_EQ(published().last_error, std::nullopt);
}

// The page that opened a pairing screen holds sync back only while it is there: a reload or the end
// of its web process lets the next cycle sync. Meanwhile the status says why nothing syncs.
TEST_F(CloudCommandsTest, APairingScreenHoldsSyncOnlyWhileItsPageLives) {
    auto passes = std::make_shared<std::atomic<int>>(0);
    AppOptions counted = with_pass([passes](CloudState&, CloudRuntime&, const AppState&) -> Status {
        passes->fetch_add(1);
        return {};
    });
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, counted)) << desk.world().error_output();
    ASSERT_TRUE(
        desk.world().shell.pump_until([&] { return published().connected; }, std::chrono::seconds(30)));
    auto& shell = desk.world().shell;
    const std::vector<std::pair<const char*, std::function<void()>>> ends{
        {"a reload", [&] { shell.reload_page(); }},
        {"the web process's end", [&] { shell.end_web_process(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        EXPECT_EQ(json_of(desk.call("cloud_pair_activity", R"({"active":true})")), "null");
        ASSERT_TRUE(shell.pump_until([&] { return published().state == "扫码配对中，同步已暂停"; },
                                     std::chrono::seconds(30)));
        EXPECT_NE(json_of(desk.call("cloud_status")).find(R"("state":"扫码配对中，同步已暂停")"),
                  std::string::npos);
        const int before = passes->load();
        EXPECT_EQ(json_of(desk.call("cloud_sync_now")), "null");
        end();
        ASSERT_TRUE(shell.pump_until([&] { return passes->load() > before && published().state == "已连接"; },
                                     std::chrono::seconds(30)));
    }
}

// After a restart the saved session shows at once, before the first cycle has said anything.
TEST_F(CloudCommandsTest, ARestartShowsTheSavedSessionAtOnce) {
    // Each program's pass waits until the test lets it go: only the saved session speaks.
    struct Holds {
        std::vector<std::shared_ptr<std::atomic<bool>>> released;
        ~Holds() {
            for (auto& flag : released) flag->store(true);
        }
    } holds;
    auto held = [&] {
        auto released = std::make_shared<std::atomic<bool>>(false);
        holds.released.push_back(released);
        return with_pass([released](CloudState& state, CloudRuntime&, const AppState&) -> Status {
            return run_until([&] { return released->load() || pass_must_stop(state); });
        });
    };
    Secrets signed_in = cloud::testing::enabled_session();
    signed_in.enabled = false;
    struct Case {
        const char* name;
        Secrets session;
        const char* state;
    };
    const std::vector<Case> cases{
        {"signed in", signed_in, "已登录，等待启用同步"},
        {"syncing", cloud::testing::enabled_session(), "正在连接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& flag : holds.released) flag->store(true);
        save(c.session);
        ASSERT_TRUE(desk.restart({"quorvel", "--background"}, held())) << desk.world().error_output();
        const std::string status = json_of(desk.call("cloud_status"));
        EXPECT_NE(status.find(R"({"email":"user@example.com","enabled":)" +
                              std::string(c.session.enabled ? "true" : "false") +
                              R"(,"keyReady":true,"state":")" + c.state + "\""),
                  std::string::npos)
            << status;
    }
}

// With no service named nothing is sent: the status says so and every command that would talk to
// the service refuses with the same text; the page offers no sign-in.
TEST_F(CloudCommandsTest, NoServiceNamedSendsNothing) {
    AppOptions none;
    none.cloud_endpoints = CloudEndpoints{};
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, none)) << desk.world().error_output();
    EXPECT_EQ(published().state, "未设置同步服务");
    EXPECT_FALSE(published().connected);
    struct Case {
        const char* command;
        const char* arguments;
    };
    const std::vector<Case> cases{
        {"cloud_send_code", R"({"email":"a@b.example"})"},
        {"cloud_login", R"({"email":"a@b.example","code":"012345"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), "未设置同步服务");
    }
    // A session saved while a service was named stays, and waits for one.
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}, none)) << desk.world().error_output();
    EXPECT_EQ(published().state, "未设置同步服务");
    EXPECT_TRUE(published().enabled);
    EXPECT_EQ(error_of(desk.call("cloud_pair_key")), "未设置同步服务");
    EXPECT_EQ(error_of(desk.call("cloud_download_history")), "未设置同步服务");
    EXPECT_FALSE(published().history_downloading);
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":false})")), "null");
    EXPECT_EQ(published().last_error, std::nullopt);  // nothing to tell a service that is not there
    EXPECT_EQ(error_of(desk.call("cloud_enable")), "未设置同步服务");
}

// A service whose CA file cannot be read is not trusted on the system's roots instead: the status
// names the file, and nothing is sent.
TEST_F(CloudCommandsTest, AnUnusableServiceSaysWhy) {
    const CloudEndpoints named = options().cloud_endpoints.value();
    const std::string ca = (desk.data_folder() / "nowhere" / "ca.pem").string();
    AppOptions unusable = options();
    unusable.cloud_endpoints = endpoints_from_environment(
        [&](std::string_view name) -> std::optional<std::string> {
            if (name == "QUORVEL_SYNC_AUTH_URL") return named.auth_base;
            if (name == "QUORVEL_SYNC_REST_URL") return named.rest_base;
            if (name == "QUORVEL_SYNC_CA") return ca;
            return std::nullopt;
        },
        desk.world().files);
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, unusable)) << desk.world().error_output();
    const std::string why = "无法读取同步服务的证书文件：" + ca;
    EXPECT_EQ(published().state, "同步服务不可用");
    EXPECT_EQ(published().last_error, why);
    EXPECT_EQ(error_of(desk.call("cloud_enable")), why);
    EXPECT_EQ(error_of(desk.call("cloud_download_history")), why);
}

// Turning sync off completes or changes nothing: with "active_owner" unwritable, sync stays on, the
// session file and the list stay as they were, and the status shows why (until the pass that goes
// on replaces the error with its own outcome).
TEST_F(CloudCommandsTest, DisablingThatCannotWriteTheOwnerChangesNothing) {
    save(cloud::testing::enabled_session());
    start();
    const std::string owner = *sync_state("active_owner");
    ASSERT_FALSE(owner.empty());
    {
        auto runtime = desk.state().runtime->lock();
        auto made = (*runtime)->store.use(
            [](HistoryStore& store) { return cloud::testing::refuse_sync_state_key(store, "active_owner"); });
        ASSERT_TRUE(made) << made.error().message;
    }
    for (const char* arguments : {R"({"logout":false})", R"({"logout":true})"}) {
        SCOPED_TRACE(arguments);
        std::string error;
        // The same failure twice in a row changes nothing to publish, unless a pass came between.
        const std::optional<std::string> before = published().last_error;
        auto shown = errors_shown([&] { error = error_of(desk.call("cloud_disable", arguments)); });
        EXPECT_NE(error.find("disk is full"), std::string::npos) << error;
        EXPECT_TRUE(among(shown, error) || before == error);
        EXPECT_TRUE(published().enabled);
        EXPECT_EQ(published().email, "user@example.com");
        EXPECT_EQ(sync_state("active_owner"), owner);
        auto saved =
            read_secure_session(desk.world().files, desk.world().protection,
                                desk.data_folder() / session_file_name, cloud_constants::environment);
        ASSERT_TRUE(saved && *saved);
        EXPECT_TRUE((*saved)->enabled);
        EXPECT_EQ((*saved)->owner, cloud::testing::enabled_session().owner);
        EXPECT_FALSE(desk.app().cloud_state()->stop_requested.load());
    }
}

// A disable that waited for the lock while sync was turned on, and then fails, leaves the stop
// request as the session now stands: sync on and running, not held back for good.
TEST_F(CloudCommandsTest, AFailedDisableThatWaitedForAnEnableLeavesSyncRunning) {
    save(cloud::testing::enabled_session());
    start();
    ASSERT_EQ(json_of(desk.call("cloud_disable", R"({"logout":false})")), "null");
    auto cloud = desk.app().cloud_state();
    ASSERT_TRUE(cloud->stop_requested.load());
    {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE((*runtime)->store.use([](HistoryStore& store) {
            return cloud::testing::refuse_sync_state_key(store, "active_owner");
        }));
    }
    auto& shell = desk.world().shell;
    std::shared_ptr<platform::fake::Answer> disabled;
    {
        // The test holds the lock as a "cloud_enable" would, and turns sync on as it does once the
        // disable waits.
        auto runtime = cloud->runtime.lock();
        ASSERT_TRUE(runtime);
        disabled = shell.call_async("cloud_disable", R"({"logout":false})");
        ASSERT_TRUE(
            shell.pump_until([&] { return cloud->commands_waiting.load() > 0; }, std::chrono::seconds(30)));
        (*runtime)->session.enabled = true;
        cloud->stop_requested.store(false);
    }
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(disabled); }, std::chrono::seconds(30)));
    EXPECT_NE(error_of(*disabled).find("disk is full"), std::string::npos) << error_of(*disabled);
    EXPECT_FALSE(cloud->stop_requested.load());
    EXPECT_FALSE(pass_must_stop(*cloud));
}

// When putting back what a failed command wrote fails too, the error and the status say so, and the
// state left is one the next start makes whole from the saved session: sync on with "active_owner"
// set, or sync off with it empty (never set while sync is off, so nothing captured meanwhile is
// queued for upload).
TEST_F(CloudCommandsTest, AFailedUndoIsShownAndTheNextStartMakesItWhole) {
    const std::string owner = cloud::testing::enabled_session().owner;
    auto saved_session = [&] {
        auto saved =
            read_secure_session(desk.world().files, desk.world().protection,
                                desk.data_folder() / session_file_name, cloud_constants::environment);
        return saved && *saved ? **saved : Secrets{};
    };
    auto refuse_owner = [&](std::optional<std::string_view> except) {
        auto runtime = desk.state().runtime->lock();
        auto refused = (*runtime)->store.use([&](HistoryStore& store) {
            return cloud::testing::refuse_sync_state_key(store, "active_owner", except);
        });
        ASSERT_TRUE(refused) << refused.error().message;
    };
    {
        SCOPED_TRACE("disable: the session cannot be saved, nor the owner put back");
        save(cloud::testing::enabled_session());
        start();
        const std::string scope = *sync_state("active_owner");
        refuse_owner("");  // emptying it works
        desk.world().files.failures().fail("rename_over", 1);
        const std::string error = "无法保存安全会话；未能还原：disk is full (SQLite error 1811)";
        auto shown = errors_shown(
            [&] { EXPECT_EQ(error_of(desk.call("cloud_disable", R"({"logout":false})")), error); });
        EXPECT_TRUE(among(shown, error));
        EXPECT_TRUE(published().enabled);
        EXPECT_TRUE(saved_session().enabled);
        EXPECT_EQ(sync_state("active_owner"), "");  // sync on, no new capture queued for upload
        start();
        EXPECT_EQ(sync_state("active_owner"), scope);
        EXPECT_TRUE(published().enabled);
    }
    {
        SCOPED_TRACE("enable: the owner cannot be written, nor the session put back");
        save(temporary_session(false));
        start();
        {
            auto runtime = desk.app().cloud_state()->runtime.lock();
            (*runtime)->signed_grant_request = [](CloudRuntime&, std::string_view, std::string_view,
                                                  const JsonValue&) -> Result<JsonValue> {
                return JsonValue::object();
            };
        }
        refuse_owner(std::nullopt);
        desk.world().files.failures().fail("rename_over", 1, 1);  // the second save fails
        const std::string error = "disk is full (SQLite error 1811)；未能还原：无法保存安全会话";
        auto shown = errors_shown([&] { EXPECT_EQ(error_of(desk.call("cloud_enable")), error); });
        EXPECT_TRUE(among(shown, error));
        EXPECT_FALSE(published().enabled);
        EXPECT_EQ(sync_state("active_owner"), "");  // sync off: nothing is queued for upload
        EXPECT_TRUE(saved_session().enabled);
        start();
        EXPECT_TRUE(published().enabled);
        EXPECT_EQ(sync_state("active_owner"),
                  std::string(cloud_constants::environment) + ":" + owner + ":temporary:grant-7");
    }
}

// A pass ends early only when asked to stop; "cloud_disable" asks before it waits for the lock the
// pass holds, so it completes instead of waiting for a pass that waits for it.
TEST_F(CloudCommandsTest, DisablingStopsARunningPassFirst) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    AppOptions held = with_pass([entered](CloudState& state, CloudRuntime&, const AppState&) -> Status {
        entered->store(true);
        return run_until([&] { return state.stop_requested.load(); });
    });
    save(cloud::testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, held)) << desk.world().error_output();
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return entered->load(); }, std::chrono::seconds(30)));
    auto disabled = desk.world().shell.call_async("cloud_disable", R"({"logout":false})");
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.answered(disabled); },
                                              std::chrono::seconds(50)));
    EXPECT_EQ(json_of(*disabled), "null");
    EXPECT_EQ(published().state, "同步已关闭");
}

// A temporarily connected device talks through signed grant requests: enabling proves the grant
// with the sync head, the heartbeat and the disconnect report go on the devices channel.
TEST_F(CloudCommandsTest, ATemporaryConnectionSpeaksThroughItsGrant) {
    struct Calls {
        std::mutex mutex;
        std::vector<std::string> seen;  // channel, action and data of each
        std::vector<std::string> take() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };
    auto calls = std::make_shared<Calls>();
    save(temporary_session(false));
    start();
    {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        (*runtime)->signed_grant_request = [calls](CloudRuntime&, std::string_view channel,
                                                   std::string_view action,
                                                   const JsonValue& data) -> Result<JsonValue> {
            std::string text = std::string(channel) + " " + std::string(action) + " ";
            if (data.is_object() && data.contains("envelope"))
                text += "envelope of " + data["id"].get<std::string>();
            else
                text += compact_json(data);
            std::lock_guard lock(calls->mutex);
            calls->seen.push_back(text);
            if (channel == "devices") return JsonValue{{"devices", JsonValue::array()}};
            return JsonValue::object();
        };
    }
    EXPECT_EQ(json_of(desk.call("cloud_enable", R"({"recoveryKey":"  "})")), "null");  // blank is none
    EXPECT_EQ(sync_state("active_owner"), std::string(cloud_constants::environment) + ":" +
                                              cloud::testing::enabled_session().owner + ":temporary:grant-7");
    EXPECT_TRUE(published().enabled);
    ASSERT_TRUE(
        desk.world().shell.pump_until([&] { return calls->take().size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(calls->take()[0], "sync head {}");
    EXPECT_EQ(calls->take()[1], "devices heartbeat envelope of " + device);
    EXPECT_EQ(json_of(desk.call("cloud_disable", R"({"logout":false})")), "null");
    EXPECT_EQ(calls->take().back(), R"(devices heartbeat {"disconnect":true,"id":")" + device + R"("})");
}

TEST(CloudCommandRules, EmailAndCode) {
    EXPECT_TRUE(is_valid_email(std::string(253, 'a') + "@"));
    EXPECT_FALSE(is_valid_email(std::string(254, 'a') + "@"));
    EXPECT_TRUE(is_valid_email("\u3000a@b\u3000"));
    EXPECT_FALSE(is_valid_email(""));
    EXPECT_TRUE(is_valid_login_code("000000"));
    EXPECT_FALSE(is_valid_login_code("12345"));
    EXPECT_FALSE(is_valid_login_code("1234567"));
}

}  // namespace
}  // namespace quorvel::desktop::cloud
