#pragma once
// Named groups of history items: the list, creating (with first members), renaming and deleting a
// group, and the groups of one item. Names are unique regardless of letter case. Every change of
// the group list or of an item's memberships is queued for the user's other devices in the same
// transaction.
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/group.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Every group, oldest first; groups made in the same millisecond by id.
Result<std::vector<Group>> load_groups(HistoryStore& store);

// Creates a group named `name` (as validate_group_name makes it) and files the given live items into
// it, each once. Refused, with nothing written: a name that does not validate, that another group
// has in any letter case ("这个名称已经存在，请换一个"), or an id that names no live item
// ("选中的记录已不存在，请刷新后重试").
Result<Group> insert_group(HistoryStore& store, std::string_view name,
                           const std::vector<std::string>& item_ids);

// Gives the group a new name; another case of its own name is allowed. "分组已不存在" when there is
// no such group.
Status update_group_name(HistoryStore& store, std::string_view group_id, std::string_view name);

// Deletes the group and its links; the items stay. "分组已不存在" when there is no such group.
Status remove_group(HistoryStore& store, std::string_view group_id);

// The ids of the live item's groups, ascending; "记录已不存在" unless the item is live.
Result<std::vector<std::string>> load_item_group_ids(HistoryStore& store, std::string_view item_id);

// Makes the given groups (each once) the live item's only groups. "记录已不存在" unless the item is
// live, "分组已不存在，请刷新后重试" when one of the groups does not exist; nothing changes then.
Status replace_item_groups(HistoryStore& store, std::string_view item_id,
                           const std::vector<std::string>& group_ids);

}  // namespace quorvel
