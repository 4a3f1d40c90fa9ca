#pragma once
// The one reader of the active account, which local captures, shared changes and undo consult.
#include <optional>
#include <string>
#include <string_view>

#include "sqlite.hpp"

namespace quorvel::store_detail {

// The sync_state key whose value is the owner text of the account that sync runs for.
inline constexpr std::string_view active_owner_key = "active_owner";

// The value of that key; no row is the no-row failure.
Result<std::string> read_active_owner(sqlite3* db);

// The active account's owner text; none while sync is off (no row, or the empty text).
Result<std::optional<std::string>> active_owner(sqlite3* db);

}  // namespace quorvel::store_detail
