#pragma once
// The key/value bookkeeping of cloud sync: the active owner, cursors, event markers, origins and
// the markers of shared metadata, one text value per key. Each call is one statement.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

// The value of `key`, or none when there is no such row.
Result<std::optional<std::string>> get_sync_state(HistoryStore& store, std::string_view key);

// Inserts or replaces one key/value pair.
Status set_sync_state(HistoryStore& store, std::string_view key, std::string_view value);

// Raises "cursor:" + owner to `cursor`, never lowering it. The cursor text is an optional sign and
// ASCII digits within the signed 64-bit range; anything else is refused (invalid_input) and nothing
// is written. A new key keeps the text as given; a merged value is written in plain digits.
Status advance_sync_cursor(HistoryStore& store, std::string_view owner, std::string_view cursor);

// Deletes the event's marker "event:" + owner + ":" + event id when it marks an event that was
// passed over ("skipped:..."), so that a history download takes the event in; markers of stored or
// deleted events stay. Nothing to delete is success.
Status clear_skipped_event(HistoryStore& store, std::string_view owner, std::string_view event_id);

}  // namespace quorvel
