#pragma once
// This device's heartbeat and the account's device list, through "clipboard_devices_v2": the
// heartbeat carries the profile sealed under the recovery key (the service sees only the id), at
// most every 30 s; the list is read about once a second while sync is on, opened entry by entry,
// sorted with this device first, and cached in CloudState.devices and in the store under
// "devices:" and the account scope, so the page has a list at once after a restart.
#include <chrono>
#include <string_view>
#include <vector>

#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::chrono::seconds devices_interval{1};
inline constexpr std::chrono::seconds heartbeat_interval{30};
inline constexpr std::chrono::seconds disconnect_timeout{8};
inline constexpr std::string_view devices_function = "clipboard_devices_v2";

namespace devices_text {
inline constexpr std::string_view no_key = "请先设置恢复密钥";
inline constexpr std::string_view unreachable = "无法更新云端设备列表";
inline constexpr std::string_view bad_list = "设备列表无效";
inline constexpr std::string_view bad_id = "设备标识无效";
inline constexpr std::string_view not_uuid = "设备标识不是有效的 UUID";
inline constexpr std::string_view bad_profile = "设备资料无效";
}  // namespace devices_text

// One heartbeat-and-list exchange of a cycle of "cloud-sync" (SyncSteps.refresh_devices). Does
// nothing while sync is off, a stop is requested, a pairing screen is open, or before devices_due.
// A failure leaves the cached list as it was; the worker records it, and the heartbeat, not
// advanced, goes with the next attempt.
Status refresh_devices(CloudState& state, CloudRuntime& runtime, const AppState& app);

// Tells the service that this device disconnects; nothing is sent while signed out.
Status devices_rpc(CloudRuntime& runtime);

// The devices of a reply's "devices" array, opened and checked; the first bad entry fails all.
Result<std::vector<ConnectedDevice>> read_device_list(const CloudRuntime& runtime, const JsonValue& reply);

// Stable: the local device first, then by id in ascending byte order.
void sort_connected_devices(std::vector<ConnectedDevice>& devices);

// The sealed profile of the heartbeat, as the JSON object of its envelope.
Result<JsonValue> seal_device_profile(const CloudRuntime& runtime);

// This device as the device list shows it.
ConnectedDevice local_device(const CloudRuntime& runtime);

}  // namespace quorvel::desktop::cloud
