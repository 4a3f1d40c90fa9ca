#pragma once
// The end of receiving one event: the decrypted payload checked as this program would have
// captured it, its fingerprint recomputed from its content, stored in the history (merged by
// fingerprint) with its marker and cursor, and, for the newest live item of another device while
// automatic receiving is on, written to the system clipboard with the received-item marker, so
// that the capture path never uploads it again.
#include <cstdint>
#include <string_view>

#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/sync/pass_context.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::cloud {

namespace store_text {
inline constexpr std::string_view unsupported = "不支持的同步内容";
inline constexpr std::string_view unsupported_kind = "不支持的内容类型";
inline constexpr std::string_view rich_text_too_large = "富文本过大";
inline constexpr std::string_view unexpected_image = "文字记录包含意外图片";
inline constexpr std::string_view missing_image = "图片内容缺失";
inline constexpr std::string_view image_too_large = "图片过大";
inline constexpr std::string_view no_expected_fingerprint = "受保护内容缺少关联标识";
inline constexpr std::string_view fingerprint_mismatch = "受保护成员正文与元数据不一致";
inline constexpr std::string_view duplicate_mismatch = "云端去重内容不一致";
inline constexpr std::string_view bad_device = "来源设备无效";
inline constexpr std::string_view bad_live_cursor = "游标无效";
inline constexpr std::string_view clipboard_failed = "历史已接收，但写入系统剪贴板失败，请手动复制";
}  // namespace store_text

inline constexpr std::size_t max_received_text_bytes = 1'048'576;
inline constexpr std::size_t max_received_format_bytes = 8'388'608;
inline constexpr std::size_t max_received_png_bytes = 33'554'432;

// The checks of a decrypted payload against its event, before anything is stored: the item as it
// will be kept, with the fingerprint of its own content and only the rich formats.
Result<ClipboardItem> received_item(const JsonValue& event, CapturePayload payload);

// The clipboard marker's data for the event: {"event":id,"v":1}.
std::string received_item_marker(std::string_view event_id);

Status store_received_item(PassContext& pass, const JsonValue& event, std::string_view event_id,
                           std::string_view cursor_text, std::uint64_t cursor, crypto::SecretBytes plaintext);

}  // namespace quorvel::desktop::cloud
