/*
 * Serves the sending side of the shared change queue: it picks an owner's next change, attaches an
 * envelope to it and tells whether changes are waiting. The order within an entity is that of the
 * rowid.
 */
#include "quorvel/store/shared_sending.hpp"

#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"

namespace quorvel {

// Looks only at the oldest change of each entity, and returns none if that one is not due, even
// when a later one is. Nothing is removed or marked, so repeated calls give the same change until
// the queue or the time moves on.
Result<std::optional<DueSharedChange>> next_due_shared_change(HistoryStore& store, std::string_view owner) {
    QUORVEL_TRY_ASSIGN(auto row, sqlite::prepare(store.connection(),
                                                 "SELECT p.id, p.entity, p.base, p.payload, p.envelope"
                                                 " FROM shared_outbox p WHERE p.owner = ?1 AND p.due <= ?2"
                                                 " AND NOT EXISTS (SELECT 1 FROM shared_outbox q"
                                                 " WHERE q.entity = p.entity AND q.owner = p.owner"
                                                 " AND q.rowid < p.rowid)"
                                                 " ORDER BY p.rowid LIMIT 1",
                                                 owner, now_ms()));
    DueSharedChange change;
    QUORVEL_TRY_ASSIGN(
        bool found, row.optional_row(change.id, change.entity, change.base, change.payload, change.envelope));
    if (!found) return std::optional<DueSharedChange>{};
    return std::optional<DueSharedChange>(std::move(change));
}

// Writes only where no envelope is stored yet, so a change keeps its first one. Matching no row is
// still a success.
Status set_shared_outbox_envelope(HistoryStore& store, std::string_view id, std::string_view envelope) {
    return sqlite::run(store.connection(),
                       "UPDATE shared_outbox SET envelope = ?2 WHERE id = ?1 AND envelope IS NULL", id,
                       envelope);
}

Result<bool> has_shared_outbox(HistoryStore& store, std::string_view owner) {
    return sqlite::exists(store.connection(), "SELECT 1 FROM shared_outbox WHERE owner = ?1", owner);
}

// Counts changes that are not yet due as well.
Result<bool> has_pending_item_change(HistoryStore& store, std::string_view owner,
                                     std::string_view fingerprint) {
    return sqlite::exists(store.connection(), "SELECT 1 FROM shared_outbox WHERE entity = ?2 AND owner = ?1",
                          owner, "item:" + std::string(fingerprint));
}

}  // namespace quorvel
