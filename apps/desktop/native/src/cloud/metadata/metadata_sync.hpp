#pragma once
// The favourites-and-groups stage of a sync pass, run before any item is uploaded or received:
// it pulls the revisions that arrived since the metadata cursor; while the account has no shared
// state it takes part in making it (the one device the service names initializer seeds it from
// its own favourites and groups and finishes it, the others wait and then adopt it); it puts one
// queued local change; it tells the page when anything changed; and it scans slowly for favourite
// or grouped items this device lacks, whose content events it hands back for the pass to fetch.
//
// Runs on "cloud-sync" with the CloudRuntime lock held; every store call takes the AppRuntime lock
// on its own and releases it before the next request.
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;

namespace metadata_text {
inline constexpr std::string_view bad_changes = "元数据列表无效";
inline constexpr std::string_view put_unconfirmed = "云端未确认元数据版本";
inline constexpr std::string_view bad_scan_changes = "保护内容元数据列表无效";
inline constexpr std::string_view scan_cursor_missing = "保护内容补拉游标缺失";
}  // namespace metadata_text

// Entities in a full page of the service; a shorter pull ends a scan and lets a device adopt.
inline constexpr std::size_t metadata_page_size = 100;
// The least time between two scans for missing items.
inline constexpr std::chrono::seconds metadata_scan_pause{3};

// The platform this client names when it asks to seed an account's shared state.
inline constexpr std::string_view metadata_platform = "Windows";

// Runs the stage once. Its result: the content events of kept items this device lacks, each a copy
// of the event with "_expectedFingerprint" set to the item's fingerprint (the pass fetches the
// first and asks again later), or the text of the first failure, which ends the pass.
Result<std::vector<JsonValue>> sync_metadata(CloudState& state, CloudRuntime& runtime, const AppState& app);

}  // namespace quorvel::desktop::cloud
