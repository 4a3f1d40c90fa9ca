#pragma once
// One step of uploading the oldest item queued for the account: sealed once under the recovery
// key, cut into parts of 512 KiB, one part sent per pass ("publish" for one part, "stage" and a
// final "commit" for more), ended early when the service already holds the content or it was
// deleted on the account. The queued row goes only once the service accepted it.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;
struct CloudRuntime;

namespace upload_text {
inline constexpr std::string_view payload_too_large = "待上传内容超过 64 MiB，请关闭同步后处理";
inline constexpr std::string_view too_many_parts = "此条内容超过云端单条传输限制，原内容保留在本机";
inline constexpr std::string_view bad_existing_event = "云端原事件无效";
inline constexpr std::string_view bad_duplicate_cursor = "云端确认游标无效";
inline constexpr std::string_view progress_head = "正在上传 ";  // followed by "k/n"
}  // namespace upload_text

inline constexpr std::size_t upload_part_bytes = 524'288;
inline constexpr std::size_t max_upload_parts = 128;
inline constexpr std::size_t max_sealed_payload_bytes = 67'108'864;

// The service's earlier event that an upload turned out to duplicate.
struct DuplicateMatch {
    std::string event_id;
    std::string fingerprint;  // of the item that was uploaded
};

struct UploadOutcome {
    bool finished = false;  // a queued row was removed
    std::optional<DuplicateMatch> duplicate;
    std::optional<JsonValue> existing_event;  // the duplicated event as the service has it
};

Result<UploadOutcome> upload_next_item(CloudState& state, CloudRuntime& runtime, const AppState& app,
                                       std::string_view scope);

}  // namespace quorvel::desktop::cloud
