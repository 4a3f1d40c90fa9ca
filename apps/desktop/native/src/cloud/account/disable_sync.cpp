#include "cloud/account/disable_sync.hpp"

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/devices/device_refresh.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

Status disable_cloud_sync(CloudState& state, const AppState& app, bool logout) {
    state.stop_requested.store(true);
    state.wake.wake();
    QUORVEL_TRY(write_sync_value(app, "active_owner", ""));

    auto locked = state.runtime.lock();
    if (!locked) return fail(std::string(cloud_lock_text::runtime));
    CloudRuntime& runtime = **locked;
    (void)devices_rpc(runtime);

    Secrets& session = runtime.session;
    session.enabled = false;
    runtime.devices_ok = false;
    runtime.device_error.reset();  // about a list that is gone, and no refresh would ever clear it
    runtime.status.history_downloading = false;
    runtime.status.history_error.reset();
    runtime.caught_up = false;
    QUORVEL_TRY(clear_device_list(state));
    // The store's copy too: a start reads it as the list to show, and with sync off no refresh
    // replaces it. A failure leaves a stale roster at most, never sync on, so it does not fail this.
    if (!runtime.session.owner.empty())
        (void)write_sync_value(app, std::string(devices_cache_key_prefix) + format_account_scope(runtime),
                               "[]");
    if (logout) {
        QUORVEL_TRY(clear_device_list(state));
        (void)auth_request(runtime, "sign-out", JsonValue::object());
        session.cookie.clear();
        session.owner.clear();
        session.email.clear();
        session.key.reset();
        session.temporary.reset();
        runtime.api_token.reset();
    }
    QUORVEL_TRY(save_secure_session(runtime));

    runtime.status.state = std::string(logout ? status_text::signed_out : status_text::sync_off);
    runtime.status.last_error.reset();
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return {};
}

}  // namespace quorvel::desktop::cloud
