/*
 * Looks up and updates rows of capture_recent, keyed by owner and fingerprint. Neither update
 * inserts a row, so an unknown pair stays unknown.
 */
#include "quorvel/store/recent_captures.hpp"

#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"

namespace quorvel {

Result<bool> was_recently_captured(HistoryStore& store, std::string_view owner,
                                   std::string_view fingerprint) {
    const std::int64_t now = now_ms();
    // Both ends of the range count. A last_seen later than now, as after the clock was set back,
    // is not recent.
    return sqlite::exists(store.connection(),
                          "SELECT 1 FROM capture_recent WHERE owner = ?1 AND fingerprint = ?2"
                          " AND last_seen BETWEEN ?3 AND ?4",
                          owner, fingerprint, now - recent_capture_window_ms, now);
}

Status touch_capture_recent(HistoryStore& store, std::string_view owner, std::string_view fingerprint) {
    return sqlite::run(store.connection(),
                       "UPDATE capture_recent SET last_seen = ?3 WHERE owner = ?1 AND fingerprint = ?2",
                       owner, fingerprint, now_ms());
}

// The cursor only moves down: a stored 9 with 5 given becomes 5, a stored 5 with 9 given stays 5,
// and NULL takes the given value.
Status lower_origin_cursor(HistoryStore& store, std::string_view owner, std::string_view fingerprint,
                           std::int64_t cursor) {
    return sqlite::run(
        store.connection(),
        "UPDATE capture_recent SET origin_cursor = CASE WHEN origin_cursor IS NULL"
        " OR origin_cursor > ?3 THEN ?3 ELSE origin_cursor END WHERE owner = ?1 AND fingerprint = ?2",
        owner, fingerprint, cursor);
}

}  // namespace quorvel
