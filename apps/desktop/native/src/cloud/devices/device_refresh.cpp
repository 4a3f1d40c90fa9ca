/*
 * Exchanges this device's sealed profile for the account's device list. refresh_devices seals the
 * profile when a heartbeat is due, sends it with a bearer token or, for a temporary session,
 * through the signed grant hook, then opens the returned entries and replaces the cache and the
 * stored copy if they differ. Sealing and opening build their context from the device id in the
 * same way, so an envelope opens only under the id it was sealed for. The due times move last,
 * after every step that can fail.
 */
#include "cloud/devices/device_refresh.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "app/events.hpp"
#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

// A peer whose table lacks a type refuses the whole list holding it, so a new type must be known
// here before a device sends it.
constexpr std::array<std::string_view, 4> device_types{"laptop", "tablet", "smartphone", "monitor"};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; the length check
        // above makes these positions valid. Version digits are not checked.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// The limits count bytes, not characters: 85 three-byte characters (255) fit in a name, 86 (258)
// do not. Platform and version may be empty, the name may not.
bool valid_profile(const DeviceProfile& profile) {
    return !profile.name.empty() && profile.name.size() <= 256 && profile.platform.size() <= 32 &&
           profile.system_version.size() <= 128 &&
           std::find(device_types.begin(), device_types.end(), profile.device_type) != device_types.end();
}

std::optional<std::int64_t> signed_milliseconds(const JsonValue& value) {
    // Tested first because is_number_integer also accepts unsigned values, and reading
    // 9223372036854775808 as signed would turn it negative. Such a value, like a fraction or a
    // text, gives no time.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Needs session.key to be set. The id is checked before anything is opened, because the context is
// built from it.
Result<ConnectedDevice> read_device(const CloudRuntime& runtime, const JsonValue& entry) {
    const std::string* id = string_member(entry, "id");
    if (!id) return fail(std::string(devices_text::bad_id));
    if (!is_uuid_text(*id)) return fail(std::string(devices_text::not_uuid));
    // A missing profile is passed on as JSON null, which open_envelope refuses as malformed, so it
    // needs no error of its own.
    const JsonValue* profile_value = nullptr;
    if (auto found = entry.find("profile"); found != entry.end()) profile_value = &*found;
    const std::string envelope = compact_json(profile_value ? *profile_value : JsonValue());
    const std::string context = device_context(runtime, *id);
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes plaintext,
                       crypto::open_envelope(*runtime.session.key, envelope, as_bytes(context)));
    QUORVEL_TRY_ASSIGN(DeviceProfile profile, parse_device_profile(plaintext.view()));
    plaintext.wipe();
    if (!valid_profile(profile)) return fail(std::string(devices_text::bad_profile));

    ConnectedDevice device;
    device.id = *id;
    device.name = std::move(profile.name);
    device.platform = std::move(profile.platform);
    device.device_type = std::move(profile.device_type);
    device.system_version = std::move(profile.system_version);
    device.is_local = *id == runtime.session.device;
    // Unlike the profile, these two members are optional: a value of the wrong kind leaves the
    // field empty and the device stays in the list.
    if (const std::string* seen = string_member(entry, "lastSeen")) device.last_seen = *seen;
    if (auto found = entry.find("temporaryExpiresAt"); found != entry.end())
        device.temporary_expires_at = signed_milliseconds(*found);
    return device;
}

// POSTs {"p_profile": profile} with the bearer; a 401 drops the cached token so that the next call
// fetches another. Without a reply, `unsent_text` (or the client's own text when it is empty).
Result<JsonValue> post_devices(CloudRuntime& runtime, const JsonValue& profile,
                               std::optional<std::chrono::milliseconds> timeout,
                               std::string_view unsent_text) {
    QUORVEL_TRY_ASSIGN(std::string token, fetch_api_token(runtime));
    HttpRequest request;
    request.method = "POST";
    request.url = runtime.endpoints.rest_base + "/rpc/" + std::string(devices_function);
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = compact_json(JsonValue{{"p_profile", profile}});
    request.body_cap = default_reply_cap;
    request.timeout = timeout;
    auto reply = send_blocking(runtime, std::move(request));
    if (!reply) {
        if (unsent_text.empty()) return std::unexpected(std::move(reply.error()));
        return unsent(std::move(reply.error()), unsent_text);
    }
    // The reply is still read below and there is no second try within this call.
    if (reply->status == 401) runtime.api_token.reset();
    return read_cloud_json(*reply, default_reply_cap);
}

// Both the heartbeat and the disconnect report go out under the name "heartbeat"; only the
// "disconnect" member of `data` tells them apart.
Result<JsonValue> grant_request(CloudRuntime& runtime, const JsonValue& data) {
    if (!runtime.signed_grant_request) return fail("signed grant requests are not part of this build");
    return runtime.signed_grant_request(runtime, "devices", "heartbeat", data);
}

}  // namespace

Result<JsonValue> seal_device_profile(const CloudRuntime& runtime) {
    if (!runtime.session.key) return fail(std::string(devices_text::no_key));
    std::string plaintext = serialize_device_profile(runtime.profile);
    // Clears the plain profile on every way out, a failed seal included.
    crypto::WipeOnExit wipe(plaintext);
    const std::string context = device_context(runtime, runtime.session.device);
    QUORVEL_TRY_ASSIGN(std::string sealed,
                       crypto::seal_envelope(*runtime.session.key, as_bytes(plaintext), as_bytes(context)));
    // Parsed so that the envelope is nested in the request as an object, not as a quoted string.
    return read_json_text(sealed);
}

Result<std::vector<ConnectedDevice>> read_device_list(const CloudRuntime& runtime, const JsonValue& reply) {
    const JsonValue* list = nullptr;
    if (reply.is_object()) {
        if (auto found = reply.find("devices"); found != reply.end() && found->is_array()) list = &*found;
    }
    if (!list) return fail(std::string(devices_text::bad_list));
    std::vector<ConnectedDevice> devices;
    devices.reserve(list->size());
    for (const JsonValue& entry : *list) {
        // Refused here because read_device looks up members and needs an object.
        if (!entry.is_object()) return fail(std::string(devices_text::bad_id));
        QUORVEL_TRY_ASSIGN(ConnectedDevice device, read_device(runtime, entry));
        devices.push_back(std::move(device));
    }
    // The fixed order also serves refresh_devices: a reply that merely lists the same devices in
    // another order compares equal to the cache.
    sort_connected_devices(devices);
    return devices;
}

void sort_connected_devices(std::vector<ConnectedDevice>& devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const ConnectedDevice& a, const ConnectedDevice& b) {
        if (a.is_local != b.is_local) return a.is_local;
        return a.id < b.id;
    });
}

ConnectedDevice local_device(const CloudRuntime& runtime) {
    ConnectedDevice local;
    local.id = runtime.session.device;
    local.name = runtime.profile.name;
    local.platform = runtime.profile.platform;
    local.device_type = runtime.profile.device_type;
    local.system_version = runtime.profile.system_version;
    local.is_local = true;
    if (runtime.session.temporary) local.temporary_expires_at = runtime.session.temporary->expires_at;
    return local;
}

Status refresh_devices(CloudState& state, CloudRuntime& runtime, const AppState& app) {
    platform::Clock& clock = *runtime.services.clock;
    if (!runtime.session.enabled) return {};
    // Giving way is a failure, while sync being off or the list not being due is a plain success,
    // so the caller can tell them apart.
    if (pass_must_stop(state)) return gave_way_failure();
    if (clock.monotonic_now() < runtime.devices_due) return {};
    if (!runtime.session.key) return fail(std::string(devices_text::no_key));

    JsonValue profile = nullptr;
    // Decided once and used again at the end. If the heartbeat falls due while the request is
    // under way, testing the clock again would count one that was not sent and put it off for
    // another 30 s.
    const bool heartbeat = clock.monotonic_now() >= runtime.heartbeat_due;
    if (heartbeat) {
        QUORVEL_TRY_ASSIGN(JsonValue sealed, seal_device_profile(runtime));
        profile = JsonValue{{"envelope", std::move(sealed)}, {"id", runtime.session.device}};
    }
    Result<JsonValue> reply = runtime.session.temporary
                                  ? grant_request(runtime, profile)
                                  : post_devices(runtime, profile, std::nullopt, devices_text::unreachable);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Opened before the lock is taken, so readers of the cache do not wait for the decryption.
    QUORVEL_TRY_ASSIGN(std::vector<ConnectedDevice> devices, read_device_list(runtime, *reply));

    bool changed = false;
    {
        auto cached = state.devices.lock();
        if (!cached) return fail(std::string(cloud_lock_text::devices));
        if (**cached != devices) {
            const std::string key = std::string(devices_cache_key_prefix) + format_account_scope(runtime);
            // Stored before the cache changes: if the write fails, the cache still differs and the
            // next pass tries again. It must also precede the move, which empties `devices`.
            QUORVEL_TRY(write_sync_value(app, key, serialize_connected_device_list(devices)));
            **cached = std::move(devices);
            changed = true;
        }
    }
    // Sent after the lock is released, so a handler that reads the list is not blocked by it. A
    // failed emit does not fail the pass.
    if (changed) (void)state.shell->emit(event::connected_devices_changed, "null");

    // Read after the exchange, so the intervals run from its end: a pass begun at 10.0 s that
    // takes 0.4 s is due again at 11.4 s.
    const Instant now = clock.monotonic_now();
    runtime.devices_due = now + devices_interval;
    if (heartbeat) runtime.heartbeat_due = now + heartbeat_interval;
    runtime.device_error.reset();
    runtime.devices_ok = true;
    runtime.status.connected = true;
    return {};
}

Status devices_rpc(CloudRuntime& runtime) {
    if (runtime.session.owner.empty()) return {};
    // Carries no envelope, so a disconnect works without a recovery key.
    JsonValue report{{"disconnect", true}, {"id", runtime.session.device}};
    if (runtime.session.temporary) {
        QUORVEL_TRY(grant_request(runtime, report));
        return {};
    }
    // The empty text keeps the client's own error. The reply's content is dropped, but a failure
    // to send or read it is returned.
    QUORVEL_TRY(post_devices(runtime, report, std::chrono::milliseconds(disconnect_timeout), {}));
    return {};
}

}  // namespace quorvel::desktop::cloud
