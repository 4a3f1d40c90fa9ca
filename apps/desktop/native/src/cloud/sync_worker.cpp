#include "cloud/sync_worker.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {
namespace {

using Clock = platform::Clock;

enum class Cycle { wait, again, end };

// While it lives, every blocking request of the cycle first asks whether the cycle must give way.
class GivingWay {
  public:
    GivingWay(CloudRuntime& runtime, CloudState& state) : runtime_(runtime) {
        runtime_.must_give_way = [&state] { return pass_must_stop(state); };
    }
    ~GivingWay() { runtime_.must_give_way = nullptr; }
    GivingWay(const GivingWay&) = delete;
    GivingWay& operator=(const GivingWay&) = delete;

  private:
    CloudRuntime& runtime_;
};

// One cycle from the grant check to the publication, under the CloudRuntime lock.
struct Worker {
    WorkerContext& context;
    Instant due;
    int failures = 0;
    std::optional<std::string> state_before_hold;

    Cycle run_cycle(CloudState& state) {
        Clock& clock = *context.clock;
        auto locked = state.runtime.lock();
        if (!locked) {
            report_unusable_lock(state);
            return Cycle::end;
        }
        CloudRuntime& runtime = **locked;
        if (state.steps.check_grant) state.steps.check_grant(state, runtime, context.app_state);
        const bool can_sync = runtime.session.enabled && !service_refusal(runtime.endpoints);
        show_pairing_hold(runtime, can_sync && pairing_holds(state));
        if (can_sync && !pass_must_stop(state)) {
            GivingWay giving_way(runtime, state);
            if (auto refreshed = state.steps.refresh_devices(state, runtime, context.app_state); !refreshed) {
                if (cut_short(state, refreshed.error())) return Cycle::again;
                runtime.devices_ok = false;
                runtime.device_error = std::move(refreshed.error().message);
                runtime.devices_due = clock.monotonic_now() + device_retry;
            }
            if (clock.monotonic_now() >= due) {
                // The pass's own notices start afresh; a pass that gives way leaves the last
                // failure standing.
                std::optional<std::string> earlier = std::exchange(runtime.status.last_error, std::nullopt);
                Status pass = state.steps.sync_pass(state, runtime, context.app_state);
                Instant now = clock.monotonic_now();
                if (pass) {
                    runtime.status.state = std::string(status_text::connected);
                    failures = 0;
                    due = now + pass_interval;
                } else if (cut_short(state, pass.error())) {
                    // A pairing screen opened, or a command waits for the lock: no failure, and the
                    // pass runs again as soon as nothing holds it back.
                    if (!runtime.status.last_error) runtime.status.last_error = std::move(earlier);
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

    // Whether the step ended because it gave way (it says so: a real failure while a command
    // waits is still a failure); a waiting command is told to wake the worker once it is done.
    static bool cut_short(CloudState& state, const Error& error) {
        if (error.kind != ErrorKind::interrupted) return false;
        if (state.commands_waiting.load() > 0) state.gave_way.store(true);
        return true;
    }

    // While a pairing screen holds sync back the state says so; afterwards it is what it was.
    void show_pairing_hold(CloudRuntime& runtime, bool held) {
        std::string& text = runtime.status.state;
        if (held) {
            if (text == pairing_hold_text) return;
            state_before_hold = std::move(text);
            text = std::string(pairing_hold_text);
        } else if (text == pairing_hold_text) {
            text = state_before_hold.value_or(std::string(status_text::connected));
            state_before_hold.reset();
        }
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
    Worker worker{context, context.clock->monotonic_now(), 0, std::nullopt};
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
