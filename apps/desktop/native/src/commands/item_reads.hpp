#pragma once
// What the panel reads beside the list: "get_item" {id}, "get_image" {id, thumbnail} (raw PNG
// bytes), "list_sources" and "list_devices". Nothing here changes the history or emits an event.
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view item_gone_text = "记录已不存在";
inline constexpr std::string_view image_gone_text = "图片已不存在，请刷新历史";
inline constexpr std::string_view sources_failed_text = "无法读取来源应用";
inline constexpr std::string_view devices_failed_text = "无法读取来源设备";

void start_get_item(App& app, platform::Invocation invocation);
void start_get_image(App& app, platform::Invocation invocation);
void start_list_sources(App& app, platform::Invocation invocation);
void start_list_devices(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
