/*
 * Reads and writes the key/value rows of sync_state; the active owner is simply the row under
 * active_owner_key.
 */
#include "sync_state.hpp"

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
    // Only the no-row failure counts as sync being off. Other read errors go on to the caller, so
    // a failing database is not mistaken for a missing owner.
    if (!owner && owner.error().kind == ErrorKind::not_found) return std::optional<std::string>{};
    QUORVEL_TRY(owner);
    if (owner->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*owner));
}

}  // namespace store_detail

// Unlike active_owner, a missing row is an error here and an empty value is returned as it stands.
Result<std::string> load_active_owner(HistoryStore& store) {
    return store_detail::read_active_owner(store.connection());
}

Result<std::optional<std::string>> get_sync_state(HistoryStore& store, std::string_view key) {
    return sqlite::query_optional<std::string>(store.connection(),
                                               "SELECT value FROM sync_state WHERE key = ?1", key);
}

Status set_sync_state(HistoryStore& store, std::string_view key, std::string_view value) {
    // A key has one row: a second write replaces its value.
    return sqlite::run(store.connection(),
                       "INSERT INTO sync_state (key, value) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       key, value);
}

}  // namespace quorvel
