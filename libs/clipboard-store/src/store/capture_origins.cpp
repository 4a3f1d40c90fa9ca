/*
 * Keeps one origin per owner and fingerprint as text in the sync state, and copies it onto the
 * item with that fingerprint. An origin may be recorded before its item exists: the update then
 * matches no row, and the kept text can be applied once the item is stored.
 */
#include "quorvel/store/capture_origins.hpp"

#include "quorvel/store/sync_state.hpp"
#include "sqlite.hpp"

namespace quorvel {
namespace {

std::string origin_key(std::string_view owner, std::string_view fingerprint) {
    return "origin:" + std::string(owner) + ":" + std::string(fingerprint);
}

// A missing key is a success with an empty optional; a failed read or parse is returned as an
// error.
Result<std::optional<CaptureOrigin>> stored_origin(HistoryStore& store, std::string_view owner,
                                                   std::string_view fingerprint) {
    QUORVEL_TRY_ASSIGN(auto text, get_sync_state(store, origin_key(owner, fingerprint)));
    if (!text) return std::optional<CaptureOrigin>{};
    QUORVEL_TRY_ASSIGN(CaptureOrigin origin,
                       sqlite::from_stored(parse_capture_origin(std::string_view(*text))));
    return std::optional<CaptureOrigin>(std::move(origin));
}

// The item takes the origin only when it was not created before it.
Status give_origin_to_item(sqlite3* db, const CaptureOrigin& origin) {
    // With created_at 500, an origin captured at 300 rewrites the row and sets created_at to 300,
    // while one captured at 700 changes nothing.
    return sqlite::run(db,
                       "UPDATE items SET source = ?2, source_id = ?3, device = ?4, created_at = ?5"
                       " WHERE fingerprint = ?1 AND created_at >= ?5",
                       origin.fingerprint, origin.source, origin.source_id, origin.device,
                       origin.captured_at);
}

}  // namespace

// The stored origin is read outside the transaction; the caller's data lock keeps other writers
// away between the read and the write.
Status record_capture_origin(HistoryStore& store, std::string_view owner, const CaptureOrigin& origin) {
    QUORVEL_TRY_ASSIGN(auto stored, stored_origin(store, owner, origin.fingerprint));
    if (stored && !origin_is_earlier(origin, *stored)) return {};
    sqlite3* db = store.connection();
    // One transaction, so a failed state write also undoes the item's update.
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY(give_origin_to_item(db, origin));
        return set_sync_state(store, origin_key(owner, origin.fingerprint), serialize_capture_origin(origin));
    });
}

Status apply_recorded_origin(HistoryStore& store, std::string_view owner, std::string_view fingerprint) {
    QUORVEL_TRY_ASSIGN(auto stored, stored_origin(store, owner, fingerprint));
    if (!stored) return {};
    // Applying the same origin twice is harmless: created_at then equals the bound time, and the
    // same values are written again.
    return give_origin_to_item(store.connection(), *stored);
}

}  // namespace quorvel
