/*
 * Takes the sync queues back to earlier shapes, with one SQL script in one transaction per
 * function.
 */
#include "previous_queue_form.hpp"

#include "store_fixture.hpp"

namespace quorvel::testing {

// The rename comes first, since CREATE TABLE IF NOT EXISTS would otherwise do nothing. The copy
// carries rowid along because the queue is sent in rowid order.
void install_previous_queue_form(HistoryStore& store) {
    // The table as that form's schema script wrote it, so that sqlite_master holds exactly its text.
    exec_sql(store, R"sql(
BEGIN;
DROP INDEX shared_outbox_by_entity;
DROP INDEX sync_outbox_by_item;
ALTER TABLE sync_outbox RENAME TO sync_outbox_current;
CREATE TABLE IF NOT EXISTS sync_outbox (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  payload TEXT NOT NULL,
  envelope TEXT
);
INSERT INTO sync_outbox (rowid, id, owner, payload, envelope)
  SELECT rowid, id, owner, payload, envelope FROM sync_outbox_current;
DROP TABLE sync_outbox_current;
COMMIT;
)sql");
}

// SQLite keeps a trigger on one table when another table its body writes to is dropped, so the
// triggers are dropped by name.
void install_previous_group_index_form(HistoryStore& store) {
    exec_sql(store, R"sql(
BEGIN;
DROP TRIGGER shared_cache_groups_ai;
DROP TRIGGER shared_cache_groups_au;
DROP TRIGGER shared_cache_groups_ad;
DROP TRIGGER shared_outbox_groups_ai;
DROP TRIGGER shared_outbox_groups_au;
DROP TRIGGER shared_outbox_groups_ad;
DROP TABLE shared_record_groups;
DROP TABLE shared_followed_groups;
COMMIT;
)sql");
}

}  // namespace quorvel::testing
