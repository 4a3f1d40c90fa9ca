/*
 * Rewrites a store's full-text schema by running one fixed SQL script on the store's own
 * connection. The script drops the triggers, index tables, views and the age index, then creates
 * the earlier tables and triggers, and last fills both indexes from items and item_ocr. The drops
 * have no IF EXISTS, so the store must hold the current schema: a second call on the same store
 * stops at DROP TRIGGER items_bd and aborts.
 */
#include "previous_index.hpp"

#include "store_fixture.hpp"

namespace quorvel::testing {

// Both FTS5 tables use external content, so they start empty and the two 'rebuild' commands must
// run after they are created. For the same reason the triggers pass the old values with 'delete':
// FTS5 needs exactly the values it indexed to remove their terms.
void install_previous_index_form(HistoryStore& store) {
    // The statements as that form's schema script wrote them, so that sqlite_master holds exactly
    // the texts such a database has.
    exec_sql(store, R"sql(
BEGIN;
DROP TRIGGER items_ai;
DROP TRIGGER items_ad;
DROP TRIGGER items_au;
DROP TRIGGER items_bd;
DROP TRIGGER ocr_ai;
DROP TRIGGER ocr_ad;
DROP TRIGGER ocr_au;
DROP TABLE items_fts;
DROP TABLE ocr_fts;
DROP VIEW items_fts_content;
DROP VIEW ocr_fts_content;
DROP INDEX capture_recent_by_age;
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
  text, source, device, content='items', content_rowid='rowid', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS items_ai AFTER INSERT ON items BEGIN
  INSERT INTO items_fts(rowid, text, source, device) VALUES (new.rowid, new.text, new.source, new.device);
END;
CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN
  INSERT INTO items_fts(items_fts, rowid, text, source, device)
    VALUES ('delete', old.rowid, old.text, old.source, old.device);
END;
CREATE TRIGGER items_au AFTER UPDATE OF text, source, device ON items
  WHEN old.text IS NOT new.text OR old.source IS NOT new.source OR old.device IS NOT new.device
BEGIN
  INSERT INTO items_fts(items_fts, rowid, text, source, device)
    VALUES ('delete', old.rowid, old.text, old.source, old.device);
  INSERT INTO items_fts(rowid, text, source, device) VALUES (new.rowid, new.text, new.source, new.device);
END;
CREATE VIRTUAL TABLE IF NOT EXISTS ocr_fts USING fts5(
  text, content='item_ocr', content_rowid='rowid', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS ocr_ai AFTER INSERT ON item_ocr BEGIN
  INSERT INTO ocr_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER IF NOT EXISTS ocr_ad AFTER DELETE ON item_ocr BEGIN
  INSERT INTO ocr_fts(ocr_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS ocr_au AFTER UPDATE ON item_ocr BEGIN
  INSERT INTO ocr_fts(ocr_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO ocr_fts(rowid, text) VALUES (new.rowid, new.text);
END;
INSERT INTO items_fts(items_fts) VALUES ('rebuild');
INSERT INTO ocr_fts(ocr_fts) VALUES ('rebuild');
COMMIT;
)sql");
}

}  // namespace quorvel::testing
