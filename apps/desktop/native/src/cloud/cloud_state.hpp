#pragma once
// The cloud client's shared state, registered with the application once by load_cloud_state and
// never replaced: the wake signal of "cloud-sync", the CloudRuntime behind its lock, the status last
// published to the page, the cached device list, the pairing snapshot, and the signals to a worker
// that holds the CloudRuntime lock for a long pass (open pairing screens, a stop request, commands
// waiting for the lock).
//
// Lock order: runtime, then at most one of pairing, published_status, published_device and devices,
// then the AppRuntime lock. Nothing takes the runtime lock while holding the AppRuntime lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/locks.hpp"
#include "cloud/cloud_runtime.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/sync_steps.hpp"
#include "cloud/wake_signal.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::string_view not_started_text = "云端组件未启动";
inline constexpr std::string_view not_started_restart_text = "云端组件未启动，请退出后重试";

// What users of the cloud client's locks report when a holder failed while holding one.
namespace cloud_lock_text {
inline constexpr std::string_view runtime = "云端状态锁不可用";
inline constexpr std::string_view published_status = "云端状态发布锁不可用";
inline constexpr std::string_view devices = "设备列表锁不可用";
inline constexpr std::string_view pairing = "配对状态锁不可用";
}  // namespace cloud_lock_text

// An open pairing screen that has not polled for this long no longer holds sync back: its page
// hung or went away without saying so.
inline constexpr std::chrono::seconds pairing_screen_silence{10};

// The state text while a pairing screen holds sync back.
inline constexpr std::string_view pairing_hold_text = "扫码配对中，同步已暂停";

struct CloudState {
    CloudState(WakeSender wake, CloudRuntime runtime, std::vector<ConnectedDevice> devices,
               platform::Shell& shell, platform::Clock& clock, SyncSteps steps);
    CloudState(const CloudState&) = delete;
    CloudState& operator=(const CloudState&) = delete;

    WakeSender wake;
    Guarded<CloudRuntime> runtime;
    Guarded<CloudStatus> published_status;
    Guarded<std::vector<ConnectedDevice>> devices;
    Guarded<PairingSnapshot> pairing;
    Guarded<PublishedDevice> published_device;
    // Open pairing screens of the page, and when one last showed that it is still there (its
    // opening or a "cloud_pair_request"), on the monotonic clock in milliseconds.
    std::atomic<std::uint64_t> pair_activity{0};
    std::atomic<std::int64_t> pair_seen_ms{0};
    std::atomic<bool> stop_requested{false};
    // Commands waiting for the CloudRuntime lock, and whether a pass gave way to one of them.
    std::atomic<std::uint32_t> commands_waiting{0};
    std::atomic<bool> gave_way{false};

    platform::Shell* shell;  // where the cloud client's events go
    platform::Clock* clock;
    SyncSteps steps;
};

// The CloudRuntime lock as a command job takes it. While the job waits, a running pass ends at its
// next check (without counting as a failure), so the job waits for the one network request under
// way at most; once the job is done the worker is woken to go on at once.
class CommandRuntime {
  public:
    static std::expected<CommandRuntime, LockFailure> lock(CloudState& state);
    CommandRuntime(CommandRuntime&& other) noexcept;
    CommandRuntime& operator=(CommandRuntime&&) = delete;
    ~CommandRuntime();

    CloudRuntime& operator*() const { return **guard_; }
    CloudRuntime* operator->() const { return &**guard_; }

  private:
    CommandRuntime(CloudState& state, Guarded<CloudRuntime>::Guard guard);
    CloudState* state_;
    std::optional<Guarded<CloudRuntime>::Guard> guard_;
};

// Whether an open pairing screen holds sync back: one is open and it showed itself within the last
// ten seconds.
bool pairing_holds(const CloudState& state);

// Whether a running cycle must end now: a stop was requested, a pairing screen holds sync back, a
// command waits for the CloudRuntime lock, or the program is going away (the wake signal closed).
bool pass_must_stop(const CloudState& state);

// What a step of the cycle returns when it ended because pass_must_stop said so: interrupted, which
// the worker counts as no failure ("同步已关闭").
std::unexpected<Error> gave_way_failure();

// An open pairing screen showed that it is still there (it polls).
void note_pairing_screen(CloudState& state);

// Builds and registers CloudState and starts "cloud-sync"; the error's text follows
// "Cloud initialization unavailable: " on the standard error stream. Nothing is registered on a
// failure before the thread is started.
Status load_cloud_state(App& app, const std::filesystem::path& data_folder, const AppState& state);

// Wakes "cloud-sync" without waiting; "云端组件未启动" when no CloudState is registered.
Status wake_sync_worker(App& app);

// Counts an opened (true) or closed (false) pairing screen, never below zero, and wakes
// "cloud-sync"; "云端组件未启动" when no CloudState is registered (nothing changes then).
Status set_pair_activity(App& app, bool active);

// The counter's step alone.
void count_pair_activity(std::atomic<std::uint64_t>& counter, bool active);

// The page that announced its pairing screens is gone (it was reloaded, or its web process ended):
// none of them is open any more, and "cloud-sync" is woken. Nothing without a CloudState.
void forget_pair_activity(App& app);

}  // namespace quorvel::desktop::cloud
