#pragma once
// The thread "cloud-sync": cycle after cycle it checks the temporary grant, refreshes the devices
// and runs a sync pass when one is due (while sync is on, a service is named and no pairing screen
// holds sync back), publishes the status, and waits up to 0.5 s for a wake-up. A failed pass backs
// off 2^n seconds (n the consecutive failures, at most 6); a wake-up makes a pass due at once. A
// cycle that gave way to a command waiting for the CloudRuntime lock, or to a pairing screen, is
// no failure: the pass is due again at once.
#include <chrono>
#include <memory>

#include "app/app.hpp"
#include "cloud/wake_signal.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;

inline constexpr std::chrono::milliseconds worker_wait{500};
inline constexpr std::chrono::milliseconds pass_interval{500};
inline constexpr std::chrono::seconds device_retry{10};
inline constexpr int max_backoff_exponent = 6;

// What the thread holds: no reference to the App, which may go away first (tests); it ends once the
// CloudState is gone, the process has ended or the wake signal is closed.
struct WorkerContext {
    std::weak_ptr<CloudState> state;
    AppState app_state;
    std::shared_ptr<ProcessWide> process;
    platform::Clock* clock = nullptr;
    WakeReceiver wake;
};

// The next pass after the n-th consecutive failure.
std::chrono::seconds backoff_after(int failures);

void cloud_sync_worker(WorkerContext context);

}  // namespace quorvel::desktop::cloud
