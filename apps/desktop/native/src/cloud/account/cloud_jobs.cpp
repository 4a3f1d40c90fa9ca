/*
 * Shared steps of the account commands; the store and device list functions take their own lock on
 * each call, while shown_failure works on the CloudRuntime its caller passes in.
 */
#include "cloud/account/cloud_jobs.hpp"

#include "app/events.hpp"
#include "quorvel/store/sync_state.hpp"

namespace quorvel::desktop::cloud {

// The lock ends with the call, so a read followed by write_sync_value is not one atomic step.
Result<std::optional<std::string>> read_sync_value(const AppState& app, std::string_view key) {
    auto runtime = app.runtime->lock();
    if (!runtime) return fail(std::string(lock_text::data));
    return (*runtime)->store.use([&](HistoryStore& store) { return get_sync_state(store, key); });
}

Status write_sync_value(const AppState& app, std::string_view key, std::string_view value) {
    auto runtime = app.runtime->lock();
    if (!runtime) return fail(std::string(lock_text::data));
    return (*runtime)->store.use([&](HistoryStore& store) { return set_sync_state(store, key, value); });
}

std::unexpected<Error> shown_failure(CloudState& state, CloudRuntime& runtime, Error error) {
    // Copied, not moved: the same error is still returned below.
    runtime.status.last_error = error.message;
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return std::unexpected(std::move(error));
}

Error with_undo(Error error, const Status& undo) {
    // Only the message grows: "A" with an undo that failed as "B" becomes "A；未能还原：B".
    if (!undo) error.message += std::string(account_text::undo_failed) + undo.error().message;
    return error;
}

Status clear_device_list(CloudState& state) {
    {
        // Held only for this inner scope, so the event goes out after the release; an unusable
        // lock returns without sending it.
        auto devices = state.devices.lock();
        if (!devices) return fail(std::string(cloud_lock_text::devices));
        (*devices)->clear();
    }
    (void)state.shell->emit(event::connected_devices_changed, "null");
    return {};
}

}  // namespace quorvel::desktop::cloud
