#pragma once
// Changes to one item: "set_favorite" {id, value}, "delete_item" {id} and "undo_delete" {id}. A
// deletion is undone by the item's own deletion stamp in the store (10 s), so nothing of it is kept
// in memory.
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view favorite_failed_text = "收藏未保存，请重试";
inline constexpr std::string_view delete_failed_text = "删除失败，请重试";
inline constexpr std::string_view undo_delete_failed_text = "撤销期限已过或记录已变化";

void start_set_favorite(App& app, platform::Invocation invocation);
void start_delete_item(App& app, platform::Invocation invocation);
void start_undo_delete(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
