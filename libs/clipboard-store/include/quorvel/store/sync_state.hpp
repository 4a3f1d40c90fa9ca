#pragma once
// The key/value bookkeeping of cloud sync ("active_owner", cursors), written as single values.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

// The value of `key`, or none when there is no such row.
Result<std::optional<std::string>> get_sync_state(HistoryStore& store, std::string_view key);

// Inserts or replaces one key/value pair in one statement.
Status set_sync_state(HistoryStore& store, std::string_view key, std::string_view value);

}  // namespace quorvel
