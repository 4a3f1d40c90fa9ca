#pragma once
// Where and when an item was first captured travels sealed beside the item: the uploading device
// seals its best known origin into the item's publish request, and every device opens, checks and
// records the account's origins from its pulls, so that all of them show the earliest capture.
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::cloud {

struct CloudRuntime;

namespace origin_text {
inline constexpr std::string_view no_key = "请先设置恢复密钥";
inline constexpr std::string_view no_digest = "来源标识缺失";
inline constexpr std::string_view failed_check = "来源信息校验失败";
}  // namespace origin_text

// The content's name as the service may see it: the account's keyed digest of its fingerprint.
Result<std::string> content_digest(const CloudRuntime& runtime, std::string_view fingerprint);

// {"origin": envelope, "originAt", "originDevice"} for the item, or {} when a temporary connection
// must not speak for another device's capture.
Result<JsonValue> seal_origin(const CloudRuntime& runtime, const AppState& app, const ClipboardItem& item,
                              std::string_view digest);

// Records every origin of a pull reply and then its origin cursor; the first bad entry ends it.
Status open_origins(const CloudRuntime& runtime, const AppState& app, const JsonValue& reply);

}  // namespace quorvel::desktop::cloud
