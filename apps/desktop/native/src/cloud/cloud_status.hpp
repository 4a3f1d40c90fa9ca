#pragma once
// The one status record of the front end's cloud screens: its fields that follow from the session,
// its publication (the event "cloud_status_changed", sent only when the record changed), and the
// pairing snapshot that the publication keeps up to date for the pairing commands, which never take
// the CloudRuntime lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;

// The state texts of the status; the sync pass adds its progress texts.
namespace status_text {
inline constexpr std::string_view signed_out = "未登录";
inline constexpr std::string_view signed_in = "已登录，等待启用同步";
inline constexpr std::string_view connecting = "正在连接";
inline constexpr std::string_view sync_off = "同步已关闭";
inline constexpr std::string_view connected = "已连接";
inline constexpr std::string_view retrying = "同步暂停，正在重试";
inline constexpr std::string_view grant_expired = "临时授权已到期，请重新扫码";
}  // namespace status_text

inline constexpr std::string_view pairing_timing_file_name = "pairing-timing.jsonl";

// The session values the pairing commands use without the CloudRuntime lock.
struct PairingSnapshot {
    std::string owner;
    std::string device;
    std::string cookie;
    std::filesystem::path timing_path;
    std::optional<std::string> key;
    std::optional<std::string> api_token;
    Instant api_token_until{};
    std::optional<HttpClient> http_client;  // a handle of the runtime's blocking client
    CloudEndpoints endpoints;
    std::optional<JsonValue> stage;  // a pairing in progress
    bool temporary = false;
};

// This device and the last device refresh's failure, as "cloud_devices" shows them beside the
// cached list; published with the status, so that the command never waits for the CloudRuntime
// lock a long cycle holds.
struct PublishedDevice {
    ConnectedDevice local;
    std::optional<std::string> error;
};

PublishedDevice published_device_of(const CloudRuntime& runtime);

// Derives email, enabled, connected, keyReady and temporaryExpiresAt from the session, and the
// state (with the reason as the last error) while no usable service is named; returns whether a
// recovery key is held.
bool refresh_cloud_status(CloudRuntime& runtime);

// Refreshes the pairing snapshot and the published device, then publishes the runtime's status and sends
// "cloud_status_changed" when it differs from the published one (a failed send is ignored).
// Callers that changed the session call refresh_cloud_status first.
void emit_cloud_status(CloudState& state, CloudRuntime& runtime);

PairingSnapshot build_pairing_snapshot(const CloudRuntime& runtime);

// Carries over from `source` what a fresh `target` may keep: the pairing in progress while the
// account, cookie, device and temporary flag are the same, and a token still valid at `now` and
// later than the target's while the account and cookie are the same.
void merge_pairing_snapshot(PairingSnapshot& target, const PairingSnapshot& source, Instant now);

}  // namespace quorvel::desktop::cloud
