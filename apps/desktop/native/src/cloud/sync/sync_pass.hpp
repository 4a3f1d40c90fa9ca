#pragma once
// One sync pass of "cloud-sync", run with the CloudRuntime lock held: the head cursor while not
// caught up, the auto-receive baseline, the favourites-and-groups sync, one upload step, the pull
// with the capture origins, and the pulled events newest first, each skipped or fetched, opened,
// checked and stored. A history download pulls the whole history from the stored cursor instead of
// the live feed, over as many passes as it takes.
#include <functional>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;
struct CloudRuntime;

namespace pass_text {
inline constexpr std::string_view no_key = "请先设置恢复密钥";
inline constexpr std::string_view bad_cursor = "游标无效";
inline constexpr std::string_view bad_list = "同步列表无效";
}  // namespace pass_text

// The events a history pull returns at most; fewer scanned means the end was reached.
inline constexpr std::uint64_t pull_page_events = 20;

// The favourites-and-groups sync: the backfill events the metadata wants received.
using MetadataSync =
    std::function<Result<std::vector<JsonValue>>(CloudState&, CloudRuntime&, const AppState&)>;

// Stages that other parts of the client provide; an empty one is passed over.
struct PassStages {
    MetadataSync sync_metadata;
};

Status sync_task(CloudState& state, CloudRuntime& runtime, const AppState& app,
                 const PassStages& stages = {});

}  // namespace quorvel::desktop::cloud
