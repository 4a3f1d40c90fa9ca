#pragma once
// The records of the cloud client: the saved session (which carries the credentials and the
// recovery key and so exists only in memory and, data-protected, in the session file), one sealed
// value, a device's self-description, one listed device of the account, a temporary connection
// granted by pairing, and the two results of the cloud commands built from them.
//
// Readers are strict: exact keys, no repeated key, each member of its JSON type and range, the
// first missing required member named. Unknown keys are skipped, except in an Envelope, whose
// reader refuses them. A positional array in declaration order is read like the object, except
// for an Envelope, which the service hands over and which must be the object it was sealed as.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

struct TemporaryGrant {
    std::string id;
    std::string token;
    std::string signing_secret;          // base64url of the key behind the grant's request signatures
    std::int64_t expires_at = 0;         // milliseconds since the Unix epoch
    std::uint8_t transport_version = 0;  // 0 when the stored grant names none
    friend bool operator==(const TemporaryGrant&, const TemporaryGrant&) = default;
};

struct Secrets {
    std::string cookie;  // the session cookie pair "name=value", "" when none
    std::string owner;   // the signed-in account, "" when signed out
    std::string email;
    std::optional<std::string> key;  // the recovery key text
    bool enabled = false;
    std::string device;       // this installation's id within the account
    std::string environment;  // the cloud environment the session was made for
    std::optional<TemporaryGrant> temporary;
    friend bool operator==(const Secrets&, const Secrets&) = default;
};

struct Envelope {
    std::uint32_t version = 1;
    std::string nonce;       // standard base64 of the 12-byte nonce
    std::string ciphertext;  // standard base64 of the ciphertext and its tag
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct DeviceProfile {
    std::string name;
    std::string platform;
    std::string device_type;  // "laptop", "tablet", "smartphone" or "monitor"
    std::string system_version;
    friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

struct ConnectedDevice {
    std::string id;
    std::string name;
    std::string platform;
    std::string device_type;
    std::string system_version;
    bool is_local = false;
    std::optional<std::string> last_seen;  // the service's own text, never parsed
    std::optional<std::int64_t> temporary_expires_at;
    friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// What "cloud_status" answers and "cloud_status_changed" announces.
struct CloudStatus {
    std::optional<std::string> email;
    bool enabled = false;
    bool key_ready = false;
    std::string state;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_success;
    bool connected = false;
    bool history_downloading = false;
    std::optional<std::string> history_error;
    std::optional<std::int64_t> temporary_expires_at;
    friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

// What "cloud_devices" answers.
struct CloudDeviceList {
    std::vector<ConnectedDevice> devices;
    ConnectedDevice local;
    std::optional<std::string> error;
};

// Compact JSON, keys in declaration order, absent optional members as null. The Secrets text holds
// the credentials in the clear: its callers wipe it once it is protected.
std::string serialize_secrets(const Secrets& secrets);
void serialize_temporary_grant(const TemporaryGrant& grant, std::string& out);
std::string serialize_envelope(const Envelope& envelope);  // "v" always 1
std::string serialize_device_profile(const DeviceProfile& profile);
void serialize_connected_device(const ConnectedDevice& device, std::string& out);
std::string serialize_connected_device_list(const std::vector<ConnectedDevice>& devices);
std::string encode_cloud_status_response(const CloudStatus& status);
std::string encode_device_list_response(const CloudDeviceList& list);

Result<Secrets> parse_secrets(ByteView json);
Result<Envelope> parse_envelope(std::string_view json);
Result<DeviceProfile> parse_device_profile(ByteView json);
Result<std::vector<ConnectedDevice>> parse_connected_device_list(std::string_view json);

}  // namespace quorvel
