#pragma once
// Questions the sync client asks about the owner's shared metadata while it sends, receives and
// backfills.
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Whether a cached revision keeps an item (a favourite, or in a group that exists here) that is not
// deleted in the shared state and has no live item here. Queued changes do not count.
Result<bool> has_unmatched_shared_records(HistoryStore& store, std::string_view owner);

// Whether the item's latest shared payload (newest queued change, else cached revision) deletes it.
Result<bool> shared_record_deleted(HistoryStore& store, std::string_view owner, std::string_view fingerprint);

// Whether the item's latest shared payload keeps it: not deleted, and a favourite or in a group
// that exists here.
Result<bool> shared_metadata_keeps_item(HistoryStore& store, std::string_view owner,
                                        std::string_view fingerprint);

}  // namespace quorvel
