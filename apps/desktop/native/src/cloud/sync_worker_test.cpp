#include "cloud/sync_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "cloud/cloud_test_support.hpp"
#include "cloud/sync/sync_pass.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CloudFixture;
using testing::enabled_session;

// What the scripted steps saw, with a way to wait (in real time, generously) for a count.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Instant> passes;
    std::vector<Instant> refreshes;

    void record(std::vector<Instant>& list, Instant at) {
        std::lock_guard lock(mutex);
        list.push_back(at);
        changed.notify_all();
    }
    bool wait_for_passes(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return passes.size() >= count; });
    }
    std::vector<Instant> pass_times() {
        std::lock_guard lock(mutex);
        return passes;
    }
};

std::vector<std::int64_t> seconds_between(const std::vector<Instant>& times) {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
    return gaps;
}

class SyncWorkerTest : public ::testing::Test {
  protected:
    // Steps whose pass follows `outcomes` in turn (true: success) and then ends the worker.
    SyncSteps scripted(std::vector<bool> outcomes) {
        auto script = std::make_shared<std::vector<bool>>(std::move(outcomes));
        SyncSteps steps;
        steps.refresh_devices = [this](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
            log.record(log.refreshes, runtime.services.clock->monotonic_now());
            return {};
        };
        steps.sync_pass = [this, script](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
            std::size_t n;
            {
                std::lock_guard lock(log.mutex);
                n = log.passes.size();
            }
            log.record(log.passes, runtime.services.clock->monotonic_now());
            if (n + 1 >= script->size()) fixture.wake->sender.close();
            if (n < script->size() && (*script)[n]) return {};
            return fail("同步服务暂时不可用");
        };
        return steps;
    }

    CloudFixture fixture;
    Log log;
};

TEST_F(SyncWorkerTest, FailuresBackOffAndOneSuccessResetsThem) {
    fixture.world.clock.set_auto_advance(true);
    auto state = fixture.make_state(scripted({false, false, false, false, false, false, false, true, false}),
                                    enabled_session());
    fixture.start_worker(state);
    ASSERT_TRUE(log.wait_for_passes(9));
    fixture.stop_worker();
    // 2, 4, 8, 16, 32, 64 and 64 s after the failures; 0.5 s after the success, then 2 s again.
    EXPECT_EQ(seconds_between(log.pass_times()),
              (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 64000, 500}));
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->status.state, status_text::retrying);
    EXPECT_EQ((*runtime)->status.last_error, "同步服务暂时不可用");
    EXPECT_FALSE((*runtime)->caught_up);
}

TEST_F(SyncWorkerTest, AWakeUpCutsTheBackOffShortAndTwoWakeUpsCountOnce) {
    // Real time stands still on the virtual clock: only wake-ups make passes due.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool in_pass = false, released = false;
    SyncSteps steps;
    steps.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
    steps.sync_pass = [&](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
        log.record(log.passes, runtime.services.clock->monotonic_now());
        if (log.pass_times().size() == 2) {
            // The second pass holds on until the test has woken the worker twice.
            std::unique_lock lock(gate_mutex);
            in_pass = true;
            gate_changed.notify_all();
            gate_changed.wait(lock, [&] { return released; });
        }
        return fail("同步服务暂时不可用");
    };
    auto state = fixture.make_state(steps, enabled_session());
    fixture.start_worker(state);
    ASSERT_TRUE(log.wait_for_passes(1));
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));  // backing off for 2 s

    state->wake.wake();
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, 30s, [&] { return in_pass; }));
        state->wake.wake();
        state->wake.wake();
        released = true;
        gate_changed.notify_all();
    }
    // One pending wake-up: exactly one more pass, then the worker waits with nothing pending.
    ASSERT_TRUE(log.wait_for_passes(3));
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    EXPECT_FALSE(fixture.wake->receiver.pending());
    EXPECT_EQ(log.pass_times().size(), 3u);
    // No virtual time passed between them.
    auto times = log.pass_times();
    EXPECT_EQ(times.front(), times.back());
}

TEST_F(SyncWorkerTest, APairingScreenStopsPassesWithoutCountingTheCutOne) {
    SyncSteps steps;
    steps.refresh_devices = [this](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
        log.record(log.refreshes, runtime.services.clock->monotonic_now());
        return {};
    };
    auto seen_states = std::make_shared<std::vector<std::string>>();
    steps.sync_pass = [this, seen_states](CloudState& state, CloudRuntime& runtime,
                                          const AppState&) -> Status {
        {
            std::lock_guard lock(log.mutex);
            seen_states->push_back(runtime.status.state);
        }
        log.record(log.passes, runtime.services.clock->monotonic_now());
        if (seen_states->size() > 1) return {};
        // A pairing screen opens while the pass runs; the pass sees it and stops.
        note_pairing_screen(state);
        count_pair_activity(state.pair_activity, true);
        return gave_way_failure();
    };
    auto state = fixture.make_state(steps, enabled_session());
    {
        auto runtime = state->runtime.lock();
        (*runtime)->status.state = "正在上传 1/2";
    }
    fixture.start_worker(state);
    ASSERT_TRUE(log.wait_for_passes(1));
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    fixture.world.clock.advance(5s);
    note_pairing_screen(*state);  // the screen polls
    fixture.world.clock.advance(5s);
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    {
        // Held back, and the status says so; the cut pass is no failure.
        auto published = state->published_status.lock();
        ASSERT_TRUE(published);
        EXPECT_EQ((*published)->state, pairing_hold_text);
        EXPECT_EQ((*published)->last_error, std::nullopt);
    }
    EXPECT_EQ(log.pass_times().size(), 1u);
    std::size_t refreshes_while_paired;
    {
        std::lock_guard lock(log.mutex);
        refreshes_while_paired = log.refreshes.size();
    }
    EXPECT_EQ(refreshes_while_paired, 1u);

    // The screen closes: the next pass runs at once with the state as it was, the failure count
    // untouched.
    count_pair_activity(state->pair_activity, false);
    state->wake.wake();
    ASSERT_TRUE(log.wait_for_passes(2));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(*seen_states, (std::vector<std::string>{"正在上传 1/2", "正在上传 1/2"}));
}

// An open screen whose page no longer polls stops holding sync back after ten seconds.
TEST_F(SyncWorkerTest, AScreenThatStoppedPollingHoldsNothingBack) {
    SyncSteps steps;
    steps.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
    steps.sync_pass = [this](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
        log.record(log.passes, runtime.services.clock->monotonic_now());
        return {};
    };
    auto state = fixture.make_state(steps, enabled_session());
    note_pairing_screen(*state);
    count_pair_activity(state->pair_activity, true);
    fixture.start_worker(state);
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    fixture.world.clock.advance(9s);
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    EXPECT_TRUE(log.pass_times().empty());
    fixture.world.clock.advance(1s);
    ASSERT_TRUE(log.wait_for_passes(1));
    EXPECT_EQ(state->pair_activity.load(), 1u);  // still counted, no longer holding
}

TEST_F(SyncWorkerTest, FailedStepsBecomeTheStatus) {
    SyncSteps steps;
    steps.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status {
        return fail("设备列表读取失败");
    };
    steps.sync_pass = [this](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
        log.record(log.passes, runtime.services.clock->monotonic_now());
        return log.pass_times().size() == 1 ? Status{} : Status(fail("下载中断"));
    };
    auto state = fixture.make_state(steps, enabled_session());
    fixture.start_worker(state);
    ASSERT_TRUE(log.wait_for_passes(1));
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    {
        auto runtime = state->runtime.lock();
        ASSERT_TRUE(runtime);
        EXPECT_EQ((*runtime)->status.state, status_text::connected);
        EXPECT_EQ((*runtime)->status.last_error, std::nullopt);
        EXPECT_FALSE((*runtime)->status.connected);  // the device refresh failed
        EXPECT_EQ((*runtime)->device_error, "设备列表读取失败");
        EXPECT_EQ((*runtime)->devices_due, fixture.world.clock.monotonic_now() + 10s);
        (*runtime)->status.history_downloading = true;
    }
    {
        auto published = state->published_status.lock();
        ASSERT_TRUE(published);
        EXPECT_EQ((*published)->state, status_text::connected);
    }

    state->wake.wake();
    ASSERT_TRUE(log.wait_for_passes(2));
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->status.last_error, "下载中断");
    EXPECT_EQ((*runtime)->status.history_error, "下载中断");
}

// A command that comes while the service is down neither makes the pass look connected nor spares
// the failure its back-off: only a step that says it gave way is no failure.
TEST(SyncWorkerGivingWay, ACommandDuringAFailingPassHidesNoFailure) {
    using Pass = std::function<Status(CloudState&, CloudRuntime&, const AppState&)>;
    struct Case {
        const char* name;
        Pass pass;                       // the first time it runs, a command waits for the CloudRuntime lock
        std::vector<std::int64_t> gaps;  // between the passes, up to the one after the back-off
        std::string_view error;
    };
    const Case cases[] = {
        // It sees the command before its first request and gives way, then fails on its own.
        {"the pass of this build",
         [](CloudState& state, CloudRuntime& runtime, const AppState& app) {
             return sync_task(state, runtime, app);
         },
         {0, 2000},
         "无法连接登录服务"},
        {"a request that fails while the command waits",
         [](CloudState&, CloudRuntime&, const AppState&) -> Status { return fail("无法连接同步服务"); },
         {2000},
         "无法连接同步服务"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudFixture fixture;
        Log log;
        bool first = true;
        SyncSteps steps;
        steps.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
        steps.sync_pass = [&](CloudState& state, CloudRuntime& runtime, const AppState& app) -> Status {
            log.record(log.passes, runtime.services.clock->monotonic_now());
            const bool command = std::exchange(first, false);
            if (command) state.commands_waiting.fetch_add(1);
            Status outcome = c.pass(state, runtime, app);
            if (command) state.commands_waiting.fetch_sub(1);
            return outcome;
        };
        auto state = fixture.make_state(steps, enabled_session());
        fixture.start_worker(state);
        ASSERT_TRUE(log.wait_for_passes(c.gaps.size()));
        ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
        {
            auto published = state->published_status.lock();
            ASSERT_TRUE(published);
            EXPECT_EQ((*published)->state, status_text::retrying);
            EXPECT_EQ((*published)->last_error, c.error);
        }
        fixture.world.clock.advance(2s);
        ASSERT_TRUE(log.wait_for_passes(c.gaps.size() + 1));
        fixture.stop_worker();
        EXPECT_EQ(seconds_between(log.pass_times()), c.gaps);
    }
}

TEST_F(SyncWorkerTest, IdleWithoutSyncAndEndsWhenTheStateIsGone) {
    SyncSteps steps;
    steps.refresh_devices = [this](CloudState&, CloudRuntime& runtime, const AppState&) -> Status {
        log.record(log.refreshes, runtime.services.clock->monotonic_now());
        return {};
    };
    steps.sync_pass = steps.refresh_devices;
    auto state = fixture.make_state(steps);  // signed out
    fixture.start_worker(state);
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    fixture.world.clock.advance(5s);
    ASSERT_TRUE(fixture.world.clock.wait_for_sleepers(1, 30s));
    EXPECT_TRUE(log.pass_times().empty());
    EXPECT_EQ(fixture.world.shell.count("cloud_status_changed"), 0u);  // nothing changed

    // Gone: the worker ends at its next cycle.
    state.reset();
    fixture.world.clock.advance(1s);
    fixture.stop_worker();
}

}  // namespace
}  // namespace quorvel::desktop::cloud
