#pragma once
// The reads of the sync pass that run in the background while the pass keeps watching its stop
// conditions: a content part and the head cursor. The request is built on the calling thread
// (under the CloudRuntime lock, which may fetch a token) and sent by a task on the asynchronous
// runtime, which hands exactly one result to a PendingCloudReply and ends.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

struct CloudRuntime;

namespace background_text {
inline constexpr std::string_view grant_unusable = "临时授权已失效，请重新扫码";
inline constexpr std::string_view too_large = "云端响应超过限制";
inline constexpr std::string_view grant_read_failed = "临时授权读取失败，请重新连接";
// Followed by the status and "）".
inline constexpr std::string_view status_head = "云端读取失败（HTTP ";
inline constexpr std::string_view no_runtime = "the background reads have no asynchronous runtime";
}  // namespace background_text

inline constexpr std::size_t background_reply_cap = 1'048'576;

// The one result of a background read, shared by the task (which delivers it) and its caller.
class ReplySlot {
  public:
    void deliver(Result<JsonValue> result);
    void close();  // the task ended without a result
    // Waits up to `limit` (real time: the reply comes over the network).
    enum class Outcome { pending, ready, closed };
    Outcome wait_for(std::chrono::milliseconds limit);
    Result<JsonValue> take();  // once ready

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result<JsonValue>> result_;
    bool closed_ = false;
};

// What grant_data_request hands back. Dropping it leaves the task running; its result is dropped.
struct PendingCloudReply {
    std::shared_ptr<ReplySlot> slot;
};

// Builds the request of `action` ("part", "head") with `data` and starts its task; `timeout`, when
// given, replaces the client's overall limit.
Result<PendingCloudReply> grant_data_request(CloudRuntime& runtime, std::string_view action,
                                             const JsonValue& data,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The reply's value as the background read sees it: the cap first, then the status, the JSON, and
// a grant's refusal.
Result<JsonValue> read_background_reply(const HttpOutcome& outcome);

}  // namespace quorvel::desktop::cloud
