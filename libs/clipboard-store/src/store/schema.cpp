#include "schema.hpp"

namespace quorvel::store_detail {

// The full-text tables index the items' text, source and device (and recognised text) with the
// trigram tokenizer, kept in step by triggers. items_au re-indexes a row only when one of the
// indexed columns really changed, so flags and times (favourite, deletion, capture time) never pay
// for re-tokenising a long text; it is dropped and made again so that databases created with an
// older form of the trigger get this one too. items_tombstones lets the retention purge, which runs
// every minute under the data lock, find old tombstones without reading every row.
const char* const schema_script = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  device TEXT NOT NULL,
  captured_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  favorite INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL UNIQUE,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS items_recency ON items(captured_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS items_source_recency ON items(source_id, captured_at DESC, id DESC)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS items_favorite_recency ON items(captured_at DESC, id DESC)
  WHERE deleted_at IS NULL AND favorite=1;
CREATE INDEX IF NOT EXISTS items_tombstones ON items(deleted_at) WHERE deleted_at IS NOT NULL;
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
DROP TRIGGER IF EXISTS items_au;
CREATE TRIGGER items_au AFTER UPDATE OF text, source, device ON items
  WHEN old.text IS NOT new.text OR old.source IS NOT new.source OR old.device IS NOT new.device
BEGIN
  INSERT INTO items_fts(items_fts, rowid, text, source, device)
    VALUES ('delete', old.rowid, old.text, old.source, old.device);
  INSERT INTO items_fts(rowid, text, source, device) VALUES (new.rowid, new.text, new.source, new.device);
END;
CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY CHECK(id=1),
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS item_groups (
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  PRIMARY KEY(item_id, group_id)
);
CREATE INDEX IF NOT EXISTS item_groups_by_group ON item_groups(group_id, item_id);
CREATE TABLE IF NOT EXISTS item_formats (
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(item_id, name)
);
CREATE TABLE IF NOT EXISTS item_assets (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  png BLOB NOT NULL,
  thumbnail BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS item_ocr (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  language TEXT NOT NULL,
  recognized_at INTEGER NOT NULL
);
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
CREATE TABLE IF NOT EXISTS item_edits (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  original_text TEXT NOT NULL,
  edited_at INTEGER,
  undo_text TEXT,
  undo_edited_at INTEGER,
  undo_until INTEGER
);
CREATE TABLE IF NOT EXISTS ocr_versions (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  engine_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ocr_retries (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  engine_version INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_outbox (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  payload TEXT NOT NULL,
  envelope TEXT
);
CREATE TABLE IF NOT EXISTS capture_recent (
  owner TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  origin_cursor INTEGER,
  PRIMARY KEY(owner, fingerprint)
);
CREATE TABLE IF NOT EXISTS shared_cache (
  owner TEXT NOT NULL,
  entity TEXT NOT NULL,
  revision INTEGER NOT NULL,
  payload TEXT NOT NULL,
  operation TEXT NOT NULL,
  PRIMARY KEY(owner, entity)
);
CREATE TABLE IF NOT EXISTS shared_outbox (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  entity TEXT NOT NULL,
  base INTEGER NOT NULL,
  payload TEXT NOT NULL,
  envelope TEXT,
  due INTEGER NOT NULL
);
COMMIT;
)sql";

}  // namespace quorvel::store_detail
