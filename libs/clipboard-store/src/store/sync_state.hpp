#pragma once
// The one reader of the active account, which local captures, shared changes and undo consult, and
// the keys and texts of the sync bookkeeping that several operations share.
#include <cstdint>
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

inline std::string metadata_ready_key(std::string_view owner) {
    return "metadata-ready:" + std::string(owner);
}

inline std::string event_marker_key(std::string_view owner, std::string_view event_id) {
    return "event:" + std::string(owner) + ":" + std::string(event_id);
}

// "metadata-backfill:" + owner + ":item:": what the backfill marker of every item of the owner
// starts with; the fingerprint follows.
inline std::string backfill_marker_prefix(std::string_view owner) {
    return "metadata-backfill:" + std::string(owner) + ":item:";
}

// 64 lowercase hexadecimal digits.
bool is_fingerprint_text(std::string_view text);

// A signed 64-bit decimal: an optional single sign, then at least one ASCII digit, nothing else.
Result<std::int64_t> parse_cursor_text(std::string_view text);

}  // namespace quorvel::store_detail
