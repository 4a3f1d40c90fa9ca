#pragma once
// The cloud client's shared state, registered with the application once by load_cloud_state and
// never replaced: the wake signal of "cloud-sync", the CloudRuntime behind its lock, the status last
// published to the page, the cached device list, the pairing snapshot, and two signals to a worker
// that holds the CloudRuntime lock for a long pass (open pairing screens, a stop request).
//
// Lock order: runtime, then at most one of pairing, published_status and devices, then the
// AppRuntime lock. Nothing takes the runtime lock while holding the AppRuntime lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/locks.hpp"
#include "cloud/cloud_runtime.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/sync_steps.hpp"
#include "cloud/wake_signal.hpp"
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

struct CloudState {
    CloudState(WakeSender wake, CloudRuntime runtime, std::vector<ConnectedDevice> devices,
               platform::Shell& shell, SyncSteps steps);
    CloudState(const CloudState&) = delete;
    CloudState& operator=(const CloudState&) = delete;

    WakeSender wake;
    Guarded<CloudRuntime> runtime;
    Guarded<CloudStatus> published_status;
    Guarded<std::vector<ConnectedDevice>> devices;
    Guarded<PairingSnapshot> pairing;
    std::atomic<std::uint64_t> pair_activity{0};
    std::atomic<bool> stop_requested{false};

    platform::Shell* shell;  // where the cloud client's events go
    SyncSteps steps;
};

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

}  // namespace quorvel::desktop::cloud
