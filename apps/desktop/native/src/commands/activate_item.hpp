#pragma once
// "activate_item" {id, action, draft}: puts a history item (or a text the panel derived from it)
// on the system clipboard and, for the paste actions, types it into the window the user came from.
//
//   action        writes                                                   then
//   "copy"        the whole item; a draft that differs from its text as    "已复制"
//                 plain text instead
//   "paste"       as "copy"                                                the paste
//   "copy_text"   the draft as plain text (required; also on an image)     "已复制"
//   "paste_plain" the draft, else the item's text, as plain text; never    the paste
//                 an image
//
// A paste that cannot be made is still a success, "未自动粘贴：{reason}", since the item is on
// the clipboard: the panel comes back so the user can paste by hand.
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

namespace activate_text {
inline constexpr std::string_view unknown_action = "未知操作";
inline constexpr std::string_view image_has_no_text = "图片没有可粘贴的纯文本，请选择粘贴图片";
inline constexpr std::string_view smart_copy_without_text = "智能复制缺少文字内容";
inline constexpr std::string_view bad_draft = "临时文字无效或超过 1 MiB";
inline constexpr std::string_view formats_unreadable = "无法读取内容格式";
inline constexpr std::string_view image_unreadable = "无法读取图片";
inline constexpr std::string_view write_failed = "写入系统剪贴板失败，请重试";
inline constexpr std::string_view copied = "已复制";
inline constexpr std::string_view paste_sent = "已发送粘贴请求";
inline constexpr std::string_view not_pasted_prefix = "未自动粘贴：";
}  // namespace activate_text

inline constexpr std::size_t max_draft_bytes = 1'048'576;

void start_activate_item(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
