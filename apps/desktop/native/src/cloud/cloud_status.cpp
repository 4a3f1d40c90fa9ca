/*
 * Keeps one status record in step with the session and hands copies to readers that do not take
 * the CloudRuntime lock. refresh_cloud_status writes into runtime.status; emit_cloud_status then
 * rebuilds the pairing snapshot and the device record, and last compares and publishes the status.
 * Each of the three copies has its own lock, so a reader can see one updated before another. After
 * a session change the refresh has to come first, or the emit compares the old values and sends no
 * event.
 */
#include "cloud/cloud_status.hpp"

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/devices/device_refresh.hpp"

namespace quorvel::desktop::cloud {

bool refresh_cloud_status(CloudRuntime& runtime) {
    const Secrets& session = runtime.session;
    CloudStatus& status = runtime.status;
    status.email = session.owner.empty() ? std::nullopt : std::optional<std::string>(session.email);
    status.enabled = session.enabled;
    status.connected = session.enabled && runtime.devices_ok && !runtime.device_error;
    // A temporary grant makes this false even when a key is held, while the return value below
    // depends on the key alone: with both set, key_ready is false and the function returns true.
    status.key_ready = !session.temporary && session.key.has_value();
    status.temporary_expires_at =
        session.temporary ? std::optional<std::int64_t>(session.temporary->expires_at) : std::nullopt;
    if (auto refusal = service_refusal(runtime.endpoints)) {
        // Nothing syncs without a usable service, whatever the session says; the state tells the
        // page so, and an unusable service's reason is the last error.
        status.connected = false;
        if (runtime.endpoints.unusable) {
            status.state = std::string(service_text::unusable);
            // Only this branch writes last_error; a service that is merely not named leaves an
            // earlier error standing.
            status.last_error = std::move(*refusal);
        } else {
            status.state = std::string(service_text::not_named);
        }
    }
    return session.key.has_value();
}

PublishedDevice published_device_of(const CloudRuntime& runtime) {
    return PublishedDevice{local_device(runtime), runtime.device_error};
}

PairingSnapshot build_pairing_snapshot(const CloudRuntime& runtime) {
    PairingSnapshot snapshot;
    snapshot.owner = runtime.session.owner;
    snapshot.device = runtime.session.device;
    snapshot.cookie = runtime.session.cookie;
    snapshot.timing_path = runtime.session_path.parent_path() / pairing_timing_file_name;
    snapshot.key = runtime.session.key;
    if (runtime.api_token) {
        snapshot.api_token = runtime.api_token;
        snapshot.api_token_until = runtime.api_token_until;
    }
    snapshot.http_client = runtime.http_client;
    snapshot.endpoints = runtime.endpoints;
    snapshot.temporary = runtime.session.temporary.has_value();
    return snapshot;
}

void merge_pairing_snapshot(PairingSnapshot& target, const PairingSnapshot& source, Instant now) {
    const bool same_login = target.owner == source.owner && target.cookie == source.cookie;
    // build_pairing_snapshot leaves stage empty, so this copy is what carries a pairing in
    // progress across a rebuild.
    if (!target.stage && same_login && target.device == source.device && target.temporary == source.temporary)
        target.stage = source.stage;
    // The later expiry wins: a source token ending at now + 200s replaces a target token ending at
    // now + 60s, and one that ends exactly at now no longer counts.
    if (same_login && source.api_token && source.api_token_until > now &&
        (!target.api_token || target.api_token_until < source.api_token_until)) {
        target.api_token = source.api_token;
        target.api_token_until = source.api_token_until;
    }
}

void emit_cloud_status(CloudState& state, CloudRuntime& runtime) {
    // A lock found unusable skips its step: the process goes on, the next call tries again.
    if (auto pairing = state.pairing.lock()) {
        // Built aside and merged before the assignment, because overwriting the stored snapshot
        // first would lose its stage and its later token.
        PairingSnapshot fresh = build_pairing_snapshot(runtime);
        merge_pairing_snapshot(fresh, **pairing, runtime.services.clock->monotonic_now());
        **pairing = std::move(fresh);
    }
    if (auto device = state.published_device.lock()) **device = published_device_of(runtime);
    {
        // The inner scope releases this lock before the event goes out, so a listener that reads
        // the published status at once does not meet it held here.
        auto published = state.published_status.lock();
        if (!published || **published == runtime.status) return;
        **published = runtime.status;
    }
    (void)state.shell->emit(event::cloud_status_changed, "null");
}

}  // namespace quorvel::desktop::cloud
