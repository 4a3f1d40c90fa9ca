/*
 * Empties the session once a temporary grant has run out, and carries that through the runtime's
 * flags, the device list, the status and the store. Without a grant, or before its expiry, nothing
 * changes.
 */
#include "cloud/pairing/grant_check.hpp"

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/store/sync_state.hpp"

namespace quorvel::desktop::cloud {

void check_grant_owner(CloudState& state, CloudRuntime& runtime, const AppState& app) {
    Secrets& session = runtime.session;
    if (!session.temporary) return;
    // The grant is over from its expiry millisecond on; an expiry of 0 is always past.
    if (runtime.services.clock->now_ms() < session.temporary->expires_at) return;

    session.enabled = false;
    session.key.reset();
    session.cookie.clear();
    session.owner.clear();
    session.email.clear();
    // From here on later calls return at the first test above, until another grant is set.
    session.temporary.reset();
    runtime.api_token.reset();
    runtime.caught_up = false;
    runtime.devices_ok = false;
    runtime.device_error.reset();
    // The account's devices are no longer this device's to show.
    (void)clear_device_list(state);
    runtime.status.state = std::string(status_text::grant_expired);
    runtime.status.history_downloading = false;
    (void)save_secure_session(runtime);
    if (auto held = app.runtime->lock()) {
        // With no active owner the store queues nothing more for upload.
        (void)(*held)->store.use(
            [](HistoryStore& store) { return set_sync_state(store, "active_owner", ""); });
    }
    refresh_cloud_status(runtime);
}

}  // namespace quorvel::desktop::cloud
