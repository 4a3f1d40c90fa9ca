#include "cloud/account/disable_sync.hpp"

#include <utility>
#include <vector>

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/devices/device_refresh.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"

namespace quorvel::desktop::cloud {
namespace {

// Every blocking request of the command gets what is left of the budget, and no more.
class NetworkBudget {
  public:
    NetworkBudget(CloudRuntime& runtime, std::chrono::milliseconds budget) : runtime_(runtime) {
        runtime_.network_deadline = std::chrono::steady_clock::now() + budget;
    }
    ~NetworkBudget() { runtime_.network_deadline.reset(); }
    NetworkBudget(const NetworkBudget&) = delete;
    NetworkBudget& operator=(const NetworkBudget&) = delete;

  private:
    CloudRuntime& runtime_;
};

}  // namespace

Status disable_cloud_sync(CloudState& state, const AppState& app, bool logout) {
    const bool stop_before = state.stop_requested.exchange(true);
    state.wake.wake();
    auto locked = CommandRuntime::lock(state);
    if (!locked) {
        state.stop_requested.store(stop_before);
        return fail(std::string(cloud_lock_text::runtime));
    }
    CloudRuntime& runtime = **locked;
    Secrets& session = runtime.session;
    // A failure before the commit is complete: what was written goes back, sync goes on as it was.
    // The stop request follows the session as it now is (another command may have changed it while
    // this one waited for the lock), never the flag this one found.
    auto undone = [&](Error error) -> Status {
        state.stop_requested.store(!session.enabled);
        state.wake.wake();
        return shown_failure(state, runtime, std::move(error));
    };

    auto previous_owner = read_sync_value(app, "active_owner");
    if (!previous_owner) return undone(std::move(previous_owner.error()));
    if (auto cleared = write_sync_value(app, "active_owner", ""); !cleared)
        return undone(std::move(cleared.error()));

    const bool service = !service_refusal(runtime.endpoints);
    const bool had_account = !session.owner.empty();
    const std::string scope = format_account_scope(runtime);
    std::vector<std::string_view> untold;
    NetworkBudget budget(runtime, disable_network_budget);
    if (service && !devices_rpc(runtime)) untold.push_back(disable_text::disconnect_untold);

    Secrets after = session;
    crypto::WipeOnExit wipe_copy(after.key);  // a copy of the key, or after the swap the old one
    after.enabled = false;
    std::string signed_out_cookie;
    crypto::WipeOnExit wipe_cookie(signed_out_cookie);
    if (logout) {
        signed_out_cookie = std::exchange(after.cookie, std::string());
        after.owner.clear();
        after.email.clear();
        crypto::wipe_buffer(after.key);
        after.key.reset();
        after.temporary.reset();
    }
    const CloudServices& services = runtime.services;
    if (auto saved = write_secure_session(*services.files, *services.protection, runtime.session_path, after);
        !saved) {
        // Should the store keep the empty owner, sync stays on without queueing new captures for
        // upload until the next start, which sets the owner from the saved session again.
        Status undo = write_sync_value(app, "active_owner", previous_owner->value_or(""));
        // The disconnect report may have gone out: the next heartbeat announces the device again.
        runtime.heartbeat_due = runtime.devices_due = services.clock->monotonic_now();
        return undone(with_undo(std::move(saved.error()), undo));
    }
    std::swap(session, after);

    runtime.devices_ok = false;
    runtime.device_error.reset();  // about a list that is gone, and no refresh would ever clear it
    runtime.status.history_downloading = false;
    runtime.status.history_error.reset();
    runtime.caught_up = false;
    (void)clear_device_list(state);
    // The store's copy too: a start reads it as the list to show, and with sync off no refresh
    // replaces it. A failure leaves a stale roster at most, never sync on, so it does not fail this.
    if (had_account) (void)write_sync_value(app, std::string(devices_cache_key_prefix) + scope, "[]");
    if (logout) {
        (void)clear_device_list(state);
        runtime.api_token.reset();
        if (service && !signed_out_cookie.empty() &&
            !auth_exchange(runtime, "sign-out", JsonValue::object(), signed_out_cookie))
            untold.push_back(disable_text::sign_out_untold);
    }

    runtime.status.state = std::string(logout ? status_text::signed_out : status_text::sync_off);
    std::string notes;
    for (std::string_view text : untold) {
        if (!notes.empty()) notes += "；";
        notes += text;
    }
    runtime.status.last_error = notes.empty() ? std::nullopt : std::optional<std::string>(std::move(notes));
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return {};
}

}  // namespace quorvel::desktop::cloud
