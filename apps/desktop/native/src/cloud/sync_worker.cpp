#include "cloud/sync_worker.hpp"

#include <algorithm>

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {
namespace {

using Clock = platform::Clock;

enum class Cycle { wait, again, end };

// One cycle from the grant check to the publication, under the CloudRuntime lock.
struct Worker {
    WorkerContext& context;
    Instant due;
    int failures = 0;

    Cycle run_cycle(CloudState& state) {
        Clock& clock = *context.clock;
        auto locked = state.runtime.lock();
        if (!locked) {
            report_unusable_lock(state);
            return Cycle::end;
        }
        CloudRuntime& runtime = **locked;
        if (state.steps.check_grant) state.steps.check_grant(state, runtime, context.app_state);
        if (runtime.session.enabled && state.pair_activity.load() == 0 && !state.stop_requested.load()) {
            if (auto refreshed = state.steps.refresh_devices(state, runtime, context.app_state); !refreshed) {
                runtime.devices_ok = false;
                runtime.device_error = std::move(refreshed.error().message);
                runtime.devices_due = clock.monotonic_now() + device_retry;
            }
            if (clock.monotonic_now() >= due) {
                runtime.status.last_error.reset();
                Status pass = state.steps.sync_pass(state, runtime, context.app_state);
                Instant now = clock.monotonic_now();
                if (pass) {
                    runtime.status.state = std::string(status_text::connected);
                    failures = 0;
                    due = now + pass_interval;
                } else if (state.pair_activity.load() > 0) {
                    // A pairing screen opened during the pass and cut it short: no failure.
                    due = now;
                    return Cycle::again;
                } else {
                    std::string& text = pass.error().message;
                    runtime.status.state = std::string(status_text::retrying);
                    if (runtime.status.history_downloading) runtime.status.history_error = text;
                    runtime.status.last_error = std::move(text);
                    runtime.caught_up = false;
                    failures = std::min(failures + 1, max_backoff_exponent);
                    due = now + backoff_after(failures);
                }
            }
        }
        refresh_cloud_status(runtime);
        emit_cloud_status(state, runtime);
        return Cycle::wait;
    }

    // The status can no longer change: the page is told once, and the thread ends.
    void report_unusable_lock(CloudState& state) {
        if (auto published = state.published_status.lock()) {
            (*published)->last_error = std::string(cloud_lock_text::runtime);
            (*published)->connected = false;
        }
        (void)state.shell->emit(event::cloud_status_changed, "null");
    }
};

}  // namespace

std::chrono::seconds backoff_after(int failures) {
    return std::chrono::seconds(std::int64_t(1) << std::clamp(failures, 0, max_backoff_exponent));
}

void cloud_sync_worker(WorkerContext context) {
    Worker worker{context, context.clock->monotonic_now()};
    for (;;) {
        Cycle cycle = Cycle::end;
        {
            std::shared_ptr<CloudState> state = context.state.lock();
            if (!state || context.process->ended.load()) return;
            try {
                cycle = worker.run_cycle(*state);
            } catch (...) {
                // A step that threw left the lock unusable; the next cycle reports it and ends.
                cycle = Cycle::again;
            }
        }
        if (cycle == Cycle::end) return;
        if (cycle == Cycle::again) continue;
        switch (context.wake.wait(*context.clock, worker_wait)) {
            case WakeReceiver::Woken::wake_up:
                worker.due = context.clock->monotonic_now();
                break;
            case WakeReceiver::Woken::timeout:
                break;
            case WakeReceiver::Woken::closed:
                return;
        }
    }
}

}  // namespace quorvel::desktop::cloud
