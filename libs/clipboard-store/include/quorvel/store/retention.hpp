#pragma once
// What decides whether an item is kept: favourites, deletion with a short undo, clearing the
// history with a short undo, and the retention purge. Deletion is soft: a deleted row stays as a
// tombstone until the purge removes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

// A deletion can be undone while its time is at or after now minus this.
inline constexpr std::int64_t delete_undo_window_ms = 10'000;
// A clear can be undone while no more than this has passed since it.
inline constexpr std::int64_t clear_undo_window_ms = 9'999;
// How long a deletion's shared record waits before it may be sent.
inline constexpr std::uint64_t delete_share_delay_ms = 10'000;
inline constexpr std::int64_t day_ms = 86'400'000;

Status update_favorite(HistoryStore& store, std::string_view id, bool favorite);
Status soft_delete_item(HistoryStore& store, std::string_view id);
Status restore_deleted_item(HistoryStore& store, std::string_view id);

struct ClearedItems {
    std::vector<std::string> ids;
    std::int64_t deleted_at = 0;
};

// Marks every live item that is neither a favourite nor in a group deleted, with one time stamp.
Result<ClearedItems> mark_history_cleared(HistoryStore& store);
// Brings back the listed items still carrying the clear's time stamp; the number restored.
Result<std::uint64_t> restore_cleared_items(HistoryStore& store, const std::vector<std::string>& ids,
                                            std::int64_t deleted_at);

// Expires items older than the retention period and removes tombstones older than the undo window
// that no pending shared change still needs; the number expired plus the number removed.
Result<std::uint64_t> purge_expired(HistoryStore& store);

// The same purge in steps, for a running program: each step expires at most `purge_step_items`
// items and removes at most as many tombstones, in one short transaction, so that a history whose
// items expire by the tens of thousands (a shortened retention, a long time away) does not hold
// the database for seconds. `progress` starts empty and is handed to every step of one purge;
// steps are repeated while `more` holds. An item that expires in the meantime behind the steps'
// position is left to the next purge.
inline constexpr std::size_t purge_step_items = 256;
struct PurgeProgress {
    // The recency position (captured_at, id) the expiry has reached, and whether it is done.
    std::optional<std::pair<std::int64_t, std::string>> expired_before;
    bool expired = false;
};
struct PurgeStep {
    std::uint64_t purged = 0;  // expired plus removed
    bool more = false;
};
Result<PurgeStep> purge_expired_step(HistoryStore& store, PurgeProgress& progress);

}  // namespace quorvel
