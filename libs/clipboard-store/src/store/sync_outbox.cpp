/*
 * Hands out an owner's queued uploads one at a time, lowest rowid first. Reading leaves the row in
 * place, so the same upload comes back until it is deleted by owner and id.
 */
#include "quorvel/store/sync_outbox.hpp"

#include "sqlite.hpp"

namespace quorvel {

Result<std::optional<QueuedUpload>> next_sync_outbox(HistoryStore& store, std::string_view owner) {
    QUORVEL_TRY_ASSIGN(auto row,
                       sqlite::prepare(store.connection(),
                                       "SELECT id, payload, envelope FROM sync_outbox WHERE owner = ?1"
                                       " ORDER BY rowid LIMIT 1",
                                       owner));
    QueuedUpload upload;
    QUORVEL_TRY_ASSIGN(bool found, row.optional_row(upload.id, upload.payload, upload.envelope));
    if (!found) return std::optional<QueuedUpload>{};
    return std::optional<QueuedUpload>(std::move(upload));
}

Status set_sync_outbox_envelope(HistoryStore& store, std::string_view id, std::string_view envelope) {
    // The NULL test lets an envelope be written once: for a row that already has one the update
    // matches nothing, and the first envelope stays.
    return sqlite::run(store.connection(),
                       "UPDATE sync_outbox SET envelope = ?2 WHERE id = ?1 AND envelope IS NULL", id,
                       envelope);
}

Status delete_sync_outbox(HistoryStore& store, std::string_view owner, std::string_view id) {
    return sqlite::run(store.connection(), "DELETE FROM sync_outbox WHERE owner = ?1 AND id = ?2", owner, id);
}

}  // namespace quorvel
