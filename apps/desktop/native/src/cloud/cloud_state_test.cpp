#include "cloud/cloud_state.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;
using desktop::testing::json_of;

std::optional<std::string> sync_state_of(Desktop& desk, std::string_view key) {
    auto runtime = desk.state().runtime->lock();
    if (!runtime) return std::nullopt;
    auto value = (*runtime)->store.use([&](HistoryStore& s) { return get_sync_state(s, key); });
    return value ? *value : std::nullopt;
}

class CloudStateTest : public ::testing::Test {
  public:
    // Saves a session into the data folder before the program starts.
    void save(Secrets session) {
        std::filesystem::create_directories(desk.data_folder());
        if (session.environment.empty()) session.environment = std::string(cloud_constants::environment);
        if (session.device.empty()) session.device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
    }
    CloudRuntime& runtime(std::optional<Guarded<CloudRuntime>::Guard>& hold) {
        hold.emplace(*desk.app().cloud_state()->runtime.lock());
        return **hold;
    }

    Desktop desk;
};

TEST_F(CloudStateTest, FirstStartMakesAFreshSessionAndWritesNothing) {
    ASSERT_TRUE(desk.start({"quorvel", "--background"})) << desk.world().error_output();
    ASSERT_TRUE(desk.app().cloud_state());
    EXPECT_EQ(desk.world().error_output().find("Cloud initialization"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(desk.data_folder() / session_file_name));
    EXPECT_EQ(sync_state_of(desk, "active_owner"), "");
    {
        std::optional<Guarded<CloudRuntime>::Guard> hold;
        CloudRuntime& r = runtime(hold);
        EXPECT_EQ(r.session.device.size(), 36u);
        EXPECT_EQ(r.session.environment, cloud_constants::environment);
        EXPECT_EQ(r.status.state, "未登录");
        EXPECT_FALSE(r.status.enabled);
        EXPECT_EQ(r.profile.name, "fake-desk");
        EXPECT_EQ(r.profile.platform, "FakeOS");
    }
    auto threads = desk.world().threads.started();
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [](auto& t) { return t.name == "cloud-sync"; }));
    // The inline commands reach the worker.
    EXPECT_EQ(json_of(desk.call("cloud_sync_now")), "null");
    EXPECT_EQ(json_of(desk.call("cloud_pair_activity", R"({"active":false})")), "null");
    EXPECT_EQ(desk.app().cloud_state()->pair_activity.load(), 0u);
    EXPECT_EQ(json_of(desk.call("cloud_pair_activity", R"({"active":true})")), "null");
    EXPECT_EQ(desk.app().cloud_state()->pair_activity.load(), 1u);

    // Every start until a save makes a new device id.
    std::string first_device;
    {
        std::optional<Guarded<CloudRuntime>::Guard> hold;
        first_device = runtime(hold).session.device;
    }
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    std::optional<Guarded<CloudRuntime>::Guard> hold;
    EXPECT_NE(runtime(hold).session.device, first_device);
}

TEST_F(CloudStateTest, ASavedSessionSetsTheActiveOwnerAndTheDeviceCache) {
    Secrets session = testing::enabled_session();
    session.temporary = TemporaryGrant{"grant-7", "t", "s", 1'900'000'000'000, 2};
    save(session);
    ASSERT_TRUE(desk.start({"quorvel", "--background"})) << desk.world().error_output();
    const std::string scope =
        std::string(cloud_constants::environment) + ":" + session.owner + ":temporary:grant-7";
    EXPECT_EQ(sync_state_of(desk, "active_owner"), scope);
    std::optional<Guarded<CloudRuntime>::Guard> hold;
    CloudRuntime& r = runtime(hold);
    EXPECT_EQ(format_account_scope(r), scope);
    EXPECT_EQ(owner_context(r, "device:d1"),
              std::string(cloud_constants::environment) + ":" + session.owner + ":device:d1");
    EXPECT_EQ(r.session.device, "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e");
    EXPECT_EQ(r.status.email, "user@example.com");
    EXPECT_TRUE(r.status.enabled);
    EXPECT_FALSE(r.status.key_ready);  // a temporary grant is held
    EXPECT_EQ(r.status.temporary_expires_at, 1'900'000'000'000);
    hold.reset();

    // A cached device list of the scope is the initial list; sync off clears the active owner.
    session.temporary.reset();
    session.enabled = false;
    save(session);
    {
        auto app_runtime = desk.state().runtime->lock();
        ASSERT_TRUE(app_runtime);
        ConnectedDevice phone{"p1",        "Phone", "iOS", "smartphone", "17", false, "2026-01-02T03:04:05Z",
                              std::nullopt};
        std::string key = "devices:" + std::string(cloud_constants::environment) + ":" + session.owner;
        ASSERT_TRUE((*app_runtime)->store.use([&](HistoryStore& s) {
            return set_sync_state(s, key, serialize_connected_device_list({phone}));
        }));
    }
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    EXPECT_EQ(sync_state_of(desk, "active_owner"), "");
    auto devices = desk.app().cloud_state()->devices.lock();
    ASSERT_TRUE(devices);
    ASSERT_EQ((*devices)->size(), 1u);
    EXPECT_EQ((**devices)[0].name, "Phone");
}

// The running program with an enabled session: "cloud-sync" refreshes the devices and syncs at once,
// the page hears of each change of the status, and a captured item or "cloud_sync_now" makes the
// next pass due at once, also during a back-off. The virtual clock never moves here, so only those
// wake-ups can start a pass.
TEST_F(CloudStateTest, TheRunningProgramSyncsAtOnceAndWakesTheWorkerOnCapturesAndRequests) {
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t refreshes = 0;
        std::vector<std::string> pass_devices;  // the device name each pass saw
        std::vector<Instant> pass_times;
        bool wait_for_passes(std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return pass_times.size() >= count; });
        }
        std::size_t passes() {
            std::lock_guard lock(mutex);
            return pass_times.size();
        }
    };
    auto log = std::make_shared<Log>();
    SyncSteps steps;
    steps.refresh_devices = [log](CloudState&, CloudRuntime&, const AppState&) -> Status {
        std::lock_guard lock(log->mutex);
        ++log->refreshes;
        return {};
    };
    // The second pass fails and starts a back-off; the others succeed.
    steps.sync_pass = [log](CloudState&, CloudRuntime& runtime, const AppState& app) -> Status {
        std::lock_guard lock(log->mutex);
        log->pass_devices.push_back(app.device_name);
        log->pass_times.push_back(runtime.services.clock->monotonic_now());
        log->changed.notify_all();
        if (log->pass_times.size() == 2) return fail("同步服务暂时不可用");
        return {};
    };
    AppOptions options;
    options.cloud_sync_steps = std::make_shared<const SyncSteps>(steps);
    save(testing::enabled_session());
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
    auto& shell = desk.world().shell;
    auto published = [&] {
        auto status = desk.app().cloud_state()->published_status.lock();
        return status ? **status : CloudStatus{};
    };

    ASSERT_TRUE(log->wait_for_passes(1));
    ASSERT_TRUE(shell.pump_until([&] { return published().state == status_text::connected; }));
    // The worker announces a status after publishing it.
    auto announced = [&](std::size_t count) {
        return shell.pump_until([&] { return shell.count("cloud_status_changed") >= count; });
    };
    ASSERT_TRUE(announced(1));
    EXPECT_EQ(shell.count("cloud_status_changed"), 1u);
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->refreshes, 1u);
        EXPECT_EQ(log->pass_devices, std::vector<std::string>{"fake-desk"});
    }
    EXPECT_EQ(published().email, "user@example.com");
    EXPECT_TRUE(published().enabled);
    EXPECT_TRUE(published().key_ready);

    // A copied text is stored and wakes the worker: the failing pass, its text published.
    const std::size_t changes = shell.count("history_changed");
    desk.world().clipboard.copy_text(u"copied elsewhere");
    ASSERT_TRUE(log->wait_for_passes(2));
    ASSERT_TRUE(shell.pump_until([&] { return published().state == status_text::retrying; }));
    EXPECT_EQ(published().last_error, "同步服务暂时不可用");
    ASSERT_TRUE(announced(2));
    EXPECT_EQ(shell.count("cloud_status_changed"), 2u);
    EXPECT_TRUE(shell.pump_until([&] { return shell.count("history_changed") > changes; }));

    // "cloud_sync_now" cuts the 2 s back-off short; the success clears the error.
    EXPECT_EQ(json_of(desk.call("cloud_sync_now")), "null");
    ASSERT_TRUE(log->wait_for_passes(3));
    ASSERT_TRUE(shell.pump_until([&] { return published().state == status_text::connected; }));
    EXPECT_EQ(published().last_error, std::nullopt);
    ASSERT_TRUE(announced(3));
    EXPECT_EQ(shell.count("cloud_status_changed"), 3u);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->pass_times.size(), 3u);
    EXPECT_EQ(log->pass_times.front(), log->pass_times.back());  // no virtual time passed
}

TEST_F(CloudStateTest, StartUpGoesOnWithoutCloudWhenTheSessionCannotBeUsed) {
    struct Case {
        const char* name;
        std::function<void(CloudStateTest&)> arrange;
        const char* line;
    };
    const std::vector<Case> cases{
        {"another environment",
         [](CloudStateTest& t) {
             Secrets s = testing::enabled_session();
             s.environment = std::string(cloud_constants::environment.substr(0, 44)) + "x";
             t.save(s);
         },
         "Cloud initialization unavailable: 云端环境不匹配\n"},
        {"another user's protection",
         [](CloudStateTest& t) {
             t.desk.world().protection.set_user("bob");
             t.save(testing::enabled_session());
             t.desk.world().protection.set_user("alice");
         },
         "Cloud initialization unavailable: fake data protection: the key is not valid for this user\n"},
        {"the worker's thread",
         [](CloudStateTest& t) { t.desk.world().threads.failures().fail("cloud-sync"); },
         "Cloud initialization unavailable: fake cloud-sync failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk.stop();
        std::filesystem::remove_all(desk.data_folder());
        desk.world().threads.failures().clear("cloud-sync");
        c.arrange(*this);
        ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
        EXPECT_NE(desk.world().error_output().find(c.line), std::string::npos) << desk.world().error_output();
        EXPECT_EQ(sync_state_of(desk, "active_owner"), "");
        // The thread's failure leaves the state registered; the other failures leave none.
        EXPECT_EQ(desk.app().cloud_state() != nullptr, std::string_view(c.name) == "the worker's thread");
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
