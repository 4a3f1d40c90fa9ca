#pragma once
// What the user does with the text recognised in an image: "copy_ocr_text" {id, text} puts it (or
// the part the user selected or edited) on the clipboard as plain text and answers null;
// "convert_ocr_to_text" {id, text} stores the text as a history entry of its own, from the source
// "图片文字识别", merged with an entry of the same text if there is one, and answers that entry.
// Neither starts a recognition.
#include <cstddef>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

namespace ocr_text_command {
inline constexpr std::string_view unreadable = "无法读取识别结果";
inline constexpr std::string_view not_recognised = "请先识别图片文字";
inline constexpr std::string_view nothing_to_copy = "没有可复制的文字或文字超过 1 MiB";
inline constexpr std::string_view write_failed = "写入剪贴板失败，请重试";
inline constexpr std::string_view invalid_text = "请输入 1 MiB 以内的有效文字";
inline constexpr std::string_view image_gone = "原图片已不存在";
inline constexpr std::string_view not_saved = "文字记录未保存";
inline constexpr std::string_view unreadable_entry = "无法读取文字记录";
inline constexpr std::string_view source = "图片文字识别";
inline constexpr std::string_view source_id = "quorvel.ocr";
}  // namespace ocr_text_command

inline constexpr std::size_t max_ocr_command_text_bytes = 1'048'576;

// A text both commands accept: not only white space, at most 1 MiB of UTF-8, no zero character.
bool is_acceptable_ocr_text(std::string_view text);

void start_copy_ocr_text(App& app, platform::Invocation invocation);
void start_convert_ocr_to_text(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
