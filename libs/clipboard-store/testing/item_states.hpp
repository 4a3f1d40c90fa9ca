#pragma once
// What the crash test holds each item to after a kill: the facts that the store's operations
// change, one record per fingerprint, with a one-line text form for the workload's log.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/model/item.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::testing {

struct ItemState {
    bool live = true;
    bool favorite = false;
    bool grouped = false;
    std::int64_t captured_at = 0;
    std::optional<std::int64_t> last_seen;  // of the recent-capture row of the test's account
    std::string formats;                    // see formats_text
    std::string groups;                     // the item's group ids, ascending, comma-separated
    std::string text;                       // text_digest of the item's text
    std::string recognised;                 // text_digest of its recognised text and version, or empty
    std::string edits;                      // edit_digest of its edit state, or empty
    friend bool operator==(const ItemState&, const ItemState&) = default;
};

// By fingerprint.
using ItemStates = std::map<std::string, ItemState>;

// One item's change: its new state, or none when the item is gone.
using StateChange = std::pair<std::string, std::optional<ItemState>>;

// Every item as `db` sees it, except the scratch rows (texts starting "scratch:"); `owner` names
// the account whose recent-capture rows count.
Result<ItemStates> read_item_states(sqlite3* db, std::string_view owner);

// The entries of `after` that differ from `before`, items gone included.
std::vector<StateChange> state_changes(const ItemStates& before, const ItemStates& after);
void apply_changes(ItemStates& states, const std::vector<StateChange>& changes);

// A change as one piece of text without tab or line feed, and back.
std::string encode_change(const StateChange& change);
std::optional<StateChange> decode_change(std::string_view text);

// The formats as read_item_states shows them: "name=hex" pairs in name order, comma-separated.
std::string formats_text(const FormatMap& formats);

// A short digest of a text, as read_item_states shows texts.
std::string text_digest(std::string_view text);
// What read_item_states shows of a recognised text.
std::string recognised_digest(std::string_view text, std::uint32_t engine_version);
// What read_item_states shows of an edit state (its item_edits row).
std::string edit_digest(std::string_view original_text, std::optional<std::int64_t> edited_at,
                        std::optional<std::string_view> undo_text, std::optional<std::int64_t> undo_edited_at,
                        std::optional<std::int64_t> undo_until);

// The groups: id to name.
using GroupStates = std::map<std::string, std::string>;
// One group's change: its new name, or none when it is gone.
using GroupChange = std::pair<std::string, std::optional<std::string>>;

Result<GroupStates> read_group_states(sqlite3* db);
std::vector<GroupChange> group_changes(const GroupStates& before, const GroupStates& after);
void apply_group_changes(GroupStates& groups, const std::vector<GroupChange>& changes);

// A group's change as one piece of text (starting "group|"; names hold no tab, line feed or "|"),
// and back.
std::string encode_group_change(const GroupChange& change);
std::optional<GroupChange> decode_group_change(std::string_view text);

}  // namespace quorvel::testing
