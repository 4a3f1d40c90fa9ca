#pragma once
// The groups and an item's memberships: "list_groups", "create_group" {name, itemIds},
// "rename_group" {id, name}, "delete_group" {id}, "get_item_groups" {id} and "set_item_groups"
// {id, groupIds}. The store decides every rule on names, groups and items; its message is the
// answer, except for the list, which answers one fixed text. A change emits "groups_changed", and a
// failed emit is ignored: the change is stored.
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view groups_failed_text = "无法读取分组，请重试";

void start_list_groups(App& app, platform::Invocation invocation);
void start_create_group(App& app, platform::Invocation invocation);
void start_rename_group(App& app, platform::Invocation invocation);
void start_delete_group(App& app, platform::Invocation invocation);
void start_get_item_groups(App& app, platform::Invocation invocation);
void start_set_item_groups(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
