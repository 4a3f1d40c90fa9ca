#include "schema.hpp"

#include <string>

namespace quorvel::store_detail {

// What the full-text tables index of a value: the value up to its first zero character (LIKE
// reads a text only that far, while the tokenizer would skip the zero and read on), followed by
// two U+0001 end markers, so that every character of the value starts a trigram and one- and
// two-character texts are found through the index's vocabulary. The cut is made on the bytes, so
// invalid UTF-8 before the zero stays as it is. The content views that the full-text tables read
// for their integrity checks apply the same expression, and so do the triggers.
// clang-format off
#define QUORVEL_INDEXED(x)                                                                  \
    "(CASE WHEN instr(CAST(" x " AS BLOB), x'00') > 0"                                      \
    " THEN CAST(substr(CAST(" x " AS BLOB), 1, instr(CAST(" x " AS BLOB), x'00') - 1) AS TEXT)" \
    " ELSE " x " END || char(1, 1))"
// A row whose search bitmaps no longer hold, noted once. Written so that no conflict can arise:
// the conflict clause of the statement that fires a trigger overrides the trigger's own.
#define QUORVEL_STALE(row)                                                         \
    "INSERT INTO search_stale_rows (item_rowid) SELECT " row " WHERE NOT EXISTS" \
    " (SELECT 1 FROM search_stale_rows WHERE item_rowid = " row ");"
// The same for the item that a recognised text belongs to.
#define QUORVEL_STALE_ITEM(item_id)                                                              \
    "INSERT INTO search_stale_rows (item_rowid) SELECT i.rowid FROM items i WHERE i.id = " item_id \
    " AND i.rowid < (SELECT sealed FROM search_bitmap_state) AND NOT EXISTS"                       \
    " (SELECT 1 FROM search_stale_rows s WHERE s.item_rowid = i.rowid);"
// The group ids that a shared payload row (cache or queue) names, noted under its owner, entity
// and source ('' for the cache, the change's id for the queue). Text that is not JSON names none:
// a payload damaged that way fails where it is read, not where it is written.
#define QUORVEL_RECORD_GROUPS(row, source)                                                        \
    "INSERT INTO shared_record_groups (owner, entity, source, group_id)"                         \
    " SELECT DISTINCT " row ".owner, " row ".entity, " source ", j.value FROM json_each(CASE WHEN" \
    " json_valid(" row ".payload) THEN " row ".payload ELSE '{}' END, '$.groupIds') j"            \
    " WHERE j.type = 'text' AND NOT EXISTS (SELECT 1 FROM shared_record_groups r WHERE"             \
    " r.owner = " row ".owner AND r.entity = " row ".entity AND r.source = " source                \
    " AND r.group_id = j.value);"
// Whether a new payload row names a group at all: most name none (every queued favourite), and
// this spares them the table-valued function's cursor, whose allocations each lock memory.
#define QUORVEL_NAMES_GROUPS(row) \
    "json_valid(" row ".payload) AND json_array_length(" row ".payload, '$.groupIds') > 0"
// clang-format on

// The full-text tables index the items' text, source and device, and the text recognised in an
// image under its item's rowid, so that one set of rowids answers for both. items_au re-indexes a
// row only when one of the indexed columns really changed, so flags and times (favourite,
// deletion, capture time) never pay for re-tokenising a long text. items_bd takes an item's
// recognised text out of the index before the item goes: the cascade that deletes the text runs
// after the item's row is gone, when ocr_ad can no longer find the rowid it was indexed under.
// items_tombstones lets the retention purge, which runs every minute under the data lock, and the
// search find tombstones without reading every row; capture_recent_by_age does the same for the
// age-out of recent captures that every capture runs. The search bitmaps (search_bitmaps.hpp) are
// computed by the store; the triggers only note the rows whose bitmaps no longer hold, so that
// every writer keeps them right and a capture writes no bitmap; search_bitmap_sweep,
// search_pending_grams and search_gram_counts are the upkeep's own progress (search_upkeep.cpp).
// A search reads one gram's bitmaps (the table's order); the upkeep reads all of one chunk's,
// through an index that holds them, so that it reads a few pages of it instead of one per gram.
const char* const schema_statements = R"sql(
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
CREATE VIEW IF NOT EXISTS items_fts_content AS
  SELECT rowid AS item_rowid, )sql" QUORVEL_INDEXED("text") R"sql( AS text,
    )sql" QUORVEL_INDEXED("source") R"sql( AS source, )sql" QUORVEL_INDEXED("device") R"sql( AS device
  FROM items;
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
  text, source, device, content='items_fts_content', content_rowid='item_rowid', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS items_ai AFTER INSERT ON items BEGIN
  INSERT INTO items_fts(rowid, text, source, device) VALUES (new.rowid, )sql" QUORVEL_INDEXED(
    "new.text") R"sql(,
    )sql" QUORVEL_INDEXED("new.source") R"sql(, )sql" QUORVEL_INDEXED("new.device") R"sql();
END;
CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN
  INSERT INTO items_fts(items_fts, rowid, text, source, device) VALUES ('delete', old.rowid,
    )sql" QUORVEL_INDEXED("old.text") R"sql(, )sql" QUORVEL_INDEXED("old.source") R"sql(,
    )sql" QUORVEL_INDEXED("old.device") R"sql();
END;
CREATE TRIGGER IF NOT EXISTS items_au AFTER UPDATE OF text, source, device ON items
  WHEN old.text IS NOT new.text OR old.source IS NOT new.source OR old.device IS NOT new.device
BEGIN
  INSERT INTO items_fts(items_fts, rowid, text, source, device) VALUES ('delete', old.rowid,
    )sql" QUORVEL_INDEXED("old.text") R"sql(, )sql" QUORVEL_INDEXED("old.source") R"sql(,
    )sql" QUORVEL_INDEXED("old.device") R"sql();
  INSERT INTO items_fts(rowid, text, source, device) VALUES (new.rowid, )sql" QUORVEL_INDEXED("new.text") R"sql(,
    )sql" QUORVEL_INDEXED("new.source") R"sql(, )sql" QUORVEL_INDEXED("new.device") R"sql();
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
CREATE VIEW IF NOT EXISTS ocr_fts_content AS
  SELECT i.rowid AS item_rowid, )sql" QUORVEL_INDEXED("o.text") R"sql( AS text
  FROM item_ocr o JOIN items i ON i.id = o.item_id;
CREATE VIRTUAL TABLE IF NOT EXISTS ocr_fts USING fts5(
  text, content='ocr_fts_content', content_rowid='item_rowid', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS ocr_ai AFTER INSERT ON item_ocr BEGIN
  INSERT INTO ocr_fts(rowid, text)
    SELECT i.rowid, )sql" QUORVEL_INDEXED("new.text") R"sql( FROM items i WHERE i.id = new.item_id;
END;
CREATE TRIGGER IF NOT EXISTS ocr_ad AFTER DELETE ON item_ocr BEGIN
  INSERT INTO ocr_fts(ocr_fts, rowid, text)
    SELECT 'delete', i.rowid, )sql" QUORVEL_INDEXED("old.text") R"sql( FROM items i WHERE i.id = old.item_id;
END;
CREATE TRIGGER IF NOT EXISTS ocr_au AFTER UPDATE ON item_ocr BEGIN
  INSERT INTO ocr_fts(ocr_fts, rowid, text)
    SELECT 'delete', i.rowid, )sql" QUORVEL_INDEXED("old.text") R"sql( FROM items i WHERE i.id = old.item_id;
  INSERT INTO ocr_fts(rowid, text)
    SELECT i.rowid, )sql" QUORVEL_INDEXED("new.text") R"sql( FROM items i WHERE i.id = new.item_id;
END;
CREATE TRIGGER IF NOT EXISTS items_bd BEFORE DELETE ON items BEGIN
  INSERT INTO ocr_fts(ocr_fts, rowid, text)
    SELECT 'delete', old.rowid, )sql" QUORVEL_INDEXED("o.text") R"sql( FROM item_ocr o WHERE o.item_id = old.id;
END;
CREATE TABLE IF NOT EXISTS search_bitmap_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  sealed INTEGER NOT NULL,
  basis INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS search_dictionary (
  gram INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS search_bitmaps (
  feature INTEGER NOT NULL,
  value NOT NULL,
  chunk INTEGER NOT NULL,
  bits BLOB NOT NULL,
  PRIMARY KEY(feature, value, chunk)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS search_bitmaps_of_chunk ON search_bitmaps(chunk, feature, value, bits);
CREATE TABLE IF NOT EXISTS search_stale_rows (
  item_rowid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS search_bitmap_sweep (
  id INTEGER PRIMARY KEY CHECK(id=1),
  folding INTEGER,
  sweep_row INTEGER,
  sweep_folding INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS search_pending_grams (
  gram INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS search_gram_counts (
  gram INTEGER PRIMARY KEY,
  items INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS search_stale_ai AFTER INSERT ON items
  WHEN new.rowid < (SELECT sealed FROM search_bitmap_state)
BEGIN
  )sql" QUORVEL_STALE("new.rowid") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS search_stale_au AFTER UPDATE OF text, kind, source, source_id, device ON items
  WHEN old.rowid < (SELECT sealed FROM search_bitmap_state)
BEGIN
  )sql" QUORVEL_STALE("old.rowid") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS search_stale_ad AFTER DELETE ON items
  WHEN old.rowid < (SELECT sealed FROM search_bitmap_state)
BEGIN
  )sql" QUORVEL_STALE("old.rowid") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS search_stale_ocr_ai AFTER INSERT ON item_ocr BEGIN
  )sql" QUORVEL_STALE_ITEM("new.item_id") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS search_stale_ocr_au AFTER UPDATE OF item_id, text ON item_ocr BEGIN
  )sql" QUORVEL_STALE_ITEM("old.item_id") R"sql(
  )sql" QUORVEL_STALE_ITEM("new.item_id") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS search_stale_ocr_ad AFTER DELETE ON item_ocr BEGIN
  )sql" QUORVEL_STALE_ITEM("old.item_id") R"sql(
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
, item_id TEXT);
CREATE TABLE IF NOT EXISTS capture_recent (
  owner TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  origin_cursor INTEGER,
  PRIMARY KEY(owner, fingerprint)
);
CREATE INDEX IF NOT EXISTS capture_recent_by_age ON capture_recent(last_seen);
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
CREATE INDEX IF NOT EXISTS shared_outbox_by_entity ON shared_outbox(entity, owner);
CREATE INDEX IF NOT EXISTS sync_outbox_by_item ON sync_outbox(owner, item_id);
CREATE TABLE IF NOT EXISTS unshared_keeps (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS purge_exempt_items (
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS shared_cache_by_entity ON shared_cache(entity);
CREATE TABLE IF NOT EXISTS shared_followed (
  id INTEGER PRIMARY KEY CHECK(id=1),
  owner TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS shared_unfollowed (
  fingerprint TEXT PRIMARY KEY
);
CREATE TRIGGER IF NOT EXISTS items_shared_ai AFTER INSERT ON items
  WHEN EXISTS (SELECT 1 FROM shared_cache WHERE entity = 'item:' || new.fingerprint)
    OR EXISTS (SELECT 1 FROM shared_outbox WHERE entity = 'item:' || new.fingerprint)
BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT new.fingerprint AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS items_shared_au AFTER UPDATE OF favorite, deleted_at, fingerprint ON items
  WHEN old.fingerprint IS NOT new.fingerprint
    OR ((old.favorite IS NOT new.favorite OR old.deleted_at IS NOT new.deleted_at)
      AND (EXISTS (SELECT 1 FROM shared_cache WHERE entity = 'item:' || new.fingerprint)
        OR EXISTS (SELECT 1 FROM shared_outbox WHERE entity = 'item:' || new.fingerprint)))
BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT new.fingerprint AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS item_groups_shared_ai AFTER INSERT ON item_groups BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT (SELECT fingerprint FROM items WHERE id = new.item_id) AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS item_groups_shared_ad AFTER DELETE ON item_groups BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT (SELECT fingerprint FROM items WHERE id = old.item_id) AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS groups_shared_ai AFTER INSERT ON groups BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT '' AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS groups_shared_au AFTER UPDATE ON groups BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT '' AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS groups_shared_ad AFTER DELETE ON groups BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT '' AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_cache_ai AFTER INSERT ON shared_cache BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(new.entity, 1, 5) = 'item:' THEN substr(new.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_cache_au AFTER UPDATE ON shared_cache BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(old.entity, 1, 5) = 'item:' THEN substr(old.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(new.entity, 1, 5) = 'item:' THEN substr(new.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_cache_ad AFTER DELETE ON shared_cache BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(old.entity, 1, 5) = 'item:' THEN substr(old.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_ai AFTER INSERT ON shared_outbox BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(new.entity, 1, 5) = 'item:' THEN substr(new.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_au AFTER UPDATE OF owner, entity, payload ON shared_outbox BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(old.entity, 1, 5) = 'item:' THEN substr(old.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(new.entity, 1, 5) = 'item:' THEN substr(new.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_ad AFTER DELETE ON shared_outbox BEGIN
  INSERT INTO shared_unfollowed (fingerprint) SELECT f FROM (SELECT CASE WHEN substr(old.entity, 1, 5) = 'item:' THEN substr(old.entity, 6) ELSE '' END AS f)
    WHERE f IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_unfollowed WHERE fingerprint = f);
END;
CREATE TABLE IF NOT EXISTS shared_followed_groups (
  id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS shared_record_groups (
  owner TEXT NOT NULL,
  entity TEXT NOT NULL,
  source TEXT NOT NULL,
  group_id TEXT NOT NULL,
  PRIMARY KEY(owner, entity, source, group_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS shared_record_groups_by_group ON shared_record_groups(group_id, owner);
CREATE TRIGGER IF NOT EXISTS shared_cache_groups_ai AFTER INSERT ON shared_cache
  WHEN )sql" QUORVEL_NAMES_GROUPS("new") R"sql(
BEGIN
  )sql" QUORVEL_RECORD_GROUPS("new", "''") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS shared_cache_groups_au AFTER UPDATE ON shared_cache BEGIN
  DELETE FROM shared_record_groups WHERE owner = old.owner AND entity = old.entity AND source = '';
  )sql" QUORVEL_RECORD_GROUPS("new", "''") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS shared_cache_groups_ad AFTER DELETE ON shared_cache BEGIN
  DELETE FROM shared_record_groups WHERE owner = old.owner AND entity = old.entity AND source = '';
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_groups_ai AFTER INSERT ON shared_outbox
  WHEN )sql" QUORVEL_NAMES_GROUPS("new") R"sql(
BEGIN
  )sql" QUORVEL_RECORD_GROUPS("new", "new.id") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_groups_au AFTER UPDATE OF id, owner, entity, payload ON shared_outbox BEGIN
  DELETE FROM shared_record_groups WHERE owner = old.owner AND entity = old.entity AND source = old.id;
  )sql" QUORVEL_RECORD_GROUPS("new", "new.id") R"sql(
END;
CREATE TRIGGER IF NOT EXISTS shared_outbox_groups_ad AFTER DELETE ON shared_outbox BEGIN
  DELETE FROM shared_record_groups WHERE owner = old.owner AND entity = old.entity AND source = old.id;
END;
)sql";
// Of the sync tables: sync_outbox.item_id is the id of the item its payload carries, added to
// databases that lack it as ALTER TABLE adds a column (schema_update.cpp), and written here in the
// form that leaves, so that both compare equal. Filing a shared change looks up the queued changes
// of its entity (shared_outbox_by_entity, which also answers the purge's question whether a
// tombstone still waits to be sent) and whether its item's content is already queued for upload
// (sync_outbox_by_item). unshared_keeps notes the items kept here by changes that no account heard
// of; purge_exempt_items holds the items the age purge spares because sync took away what kept
// them. shared_followed names the account whose shared state the local groups and items followed
// after the last rebuild, and shared_unfollowed the contents ('' for the group list) whose item or
// shared state changed since, which are all that the next rebuild must apply again.
// shared_followed_groups holds the ids of the groups that the last rebuild left, and '' when the
// shared state then held a group list; shared_record_groups notes, for every cached or queued
// shared payload, the group ids it names, so that a changed group list finds the records that
// name a group it brings, and only those.

#undef QUORVEL_INDEXED
#undef QUORVEL_STALE
#undef QUORVEL_STALE_ITEM
#undef QUORVEL_RECORD_GROUPS
#undef QUORVEL_NAMES_GROUPS

namespace {
const std::string script_text = std::string("BEGIN;") + schema_statements + "COMMIT;";
}

const char* const schema_script = script_text.c_str();

const char* const shared_record_groups_fill = R"sql(
INSERT OR IGNORE INTO shared_record_groups (owner, entity, source, group_id)
  SELECT c.owner, c.entity, '', j.value FROM shared_cache c, json_each(CASE WHEN json_valid(c.payload)
    THEN c.payload ELSE '{}' END, '$.groupIds') j WHERE j.type = 'text';
INSERT OR IGNORE INTO shared_record_groups (owner, entity, source, group_id)
  SELECT o.owner, o.entity, o.id, j.value FROM shared_outbox o, json_each(CASE WHEN json_valid(o.payload)
    THEN o.payload ELSE '{}' END, '$.groupIds') j WHERE j.type = 'text';
)sql";

}  // namespace quorvel::store_detail
