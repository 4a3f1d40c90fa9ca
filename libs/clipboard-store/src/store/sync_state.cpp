#include "sync_state.hpp"

#include <algorithm>
#include <charconv>

#include "quorvel/store/capture.hpp"
#include "quorvel/store/sync_state.hpp"

namespace quorvel {
namespace store_detail {

Result<std::string> read_active_owner(sqlite3* db) {
    return sqlite::query_one<std::string>(db, "SELECT value FROM sync_state WHERE key = ?1",
                                          active_owner_key);
}

Result<std::optional<std::string>> active_owner(sqlite3* db) {
    auto owner = read_active_owner(db);
    if (!owner && owner.error().kind == ErrorKind::not_found) return std::optional<std::string>{};
    QUORVEL_TRY(owner);
    if (owner->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*owner));
}

bool is_fingerprint_text(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::int64_t> parse_cursor_text(std::string_view text) {
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail("Cursor has no digits", ErrorKind::invalid_input);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return fail("Cursor holds a character that is not a digit", ErrorKind::invalid_input);
    // Read with its sign, so that the smallest value still fits.
    const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return fail(negative ? "Cursor is below the smallest 64-bit integer"
                             : "Cursor is above the largest 64-bit integer",
                    ErrorKind::invalid_input);
    }
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size())
        return fail("Cursor holds a character that is not a digit", ErrorKind::invalid_input);
    return value;
}

}  // namespace store_detail

Result<std::string> load_active_owner(HistoryStore& store) {
    return store_detail::read_active_owner(store.connection());
}

Result<std::optional<std::string>> get_sync_state(HistoryStore& store, std::string_view key) {
    return sqlite::query_optional<std::string>(store.connection(),
                                               "SELECT value FROM sync_state WHERE key = ?1", key);
}

Status set_sync_state(HistoryStore& store, std::string_view key, std::string_view value) {
    return sqlite::run(store.connection(),
                       "INSERT INTO sync_state (key, value) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       key, value);
}

Status advance_sync_cursor(HistoryStore& store, std::string_view owner, std::string_view cursor) {
    QUORVEL_TRY(store_detail::parse_cursor_text(cursor));
    return sqlite::run(store.connection(),
                       "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET"
                       " value = CAST(MAX(CAST(sync_state.value AS INTEGER), CAST(excluded.value AS INTEGER))"
                       " AS TEXT)",
                       "cursor:" + std::string(owner), cursor);
}

Status clear_skipped_event(HistoryStore& store, std::string_view owner, std::string_view event_id) {
    return sqlite::run(store.connection(), "DELETE FROM sync_state WHERE key = ?1 AND value LIKE 'skipped:%'",
                       store_detail::event_marker_key(owner, event_id));
}

}  // namespace quorvel
