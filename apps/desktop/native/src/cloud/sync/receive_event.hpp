#pragma once
// Receiving one pulled event: what is skipped (handled before, this device's own upload, too old
// or too large for live receiving), and the fetching of its sealed content, inline or part by
// part, until the envelope is complete and opened. Live and backfill events take one new part per
// pass through the content cache, so that a large item never holds up a newer one.
#include <string_view>

#include "cloud/sync/pass_context.hpp"
#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

namespace receive_text {
inline constexpr std::string_view bad_event = "事件无效";
inline constexpr std::string_view bad_cursor = "游标无效";
inline constexpr std::string_view bad_parts = "分块数量无效";
inline constexpr std::string_view missing_part = "图片分块缺失";
inline constexpr std::string_view too_large = "内容过大";
inline constexpr std::string_view receiving = "正在接收内容";
inline constexpr std::string_view receiving_image_head = "正在接收图片 ";  // followed by "k/n"
inline constexpr std::string_view skipped_notice = "已跳过超过 5 MiB 自动接收上限的内容";
}  // namespace receive_text

inline constexpr std::uint64_t live_receive_limit_bytes = 5'242'880;
inline constexpr std::size_t max_received_parts = 128;
inline constexpr std::size_t max_received_bytes = 134'217'728;
inline constexpr std::size_t content_cache_limit_bytes = 15'728'640;

// Handles the event: stored, recorded, passed over for a later pass, or a failure of the pass.
Status receive_event(PassContext& pass, const JsonValue& event);

}  // namespace quorvel::desktop::cloud
