/*
 * Checks the rules the database itself keeps, on a new file for each test: the single settings
 * row, which rows a deletion takes along, uniqueness, and when the full-text index is rewritten.
 * Rows go in through the fixture's helpers or plain SQL and are read back by counts, by the public
 * settings and search calls, or by comparing snapshots taken before and after a statement. The
 * last test runs the schema script on a database that already has the schema, and expects neither
 * definitions nor data to change.
 */
#include <gtest/gtest.h>

#include "quorvel/store/history_store.hpp"
#include "quorvel/store/reading.hpp"
#include "schema.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class SchemaTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay below dir: its initialiser uses the path, and members are destroyed in reverse
    // order, so the store goes before the directory does.
    HistoryStore store = open_test_store(dir / "history.sqlite3");
};

TEST_F(SchemaTest, SettingsRowDefaultsThenOneRowReplaced) {
    EXPECT_EQ(load_settings(store), default_settings());
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM settings"), 0);  // reading writes nothing

    Settings first = default_settings();
    first.paused = true;
    ASSERT_TRUE(save_settings(store, first));
    Settings second = first;
    second.excluded_apps = {"KeePass.exe"};
    second.retention_days = 7;
    ASSERT_TRUE(save_settings(store, second));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(load_settings(store), second);
    // Pins the stored form, key names and order included. The test never sets autoReceiveClipboard
    // or shortcut, so their values here come from default_settings().
    EXPECT_EQ(
        query_text(store, "SELECT json FROM settings"),
        R"({"autoReceiveClipboard":false,"paused":true,"excludedApps":["KeePass.exe"],"shortcut":"Ctrl+Shift+V","retentionDays":7})");

    // A row that does not read is damage in the file, not input to refuse.
    exec_sql(store, "UPDATE settings SET json = 'not json'");
    EXPECT_EQ(load_settings(store).error().kind, ErrorKind::failed);
    exec_sql(store, R"(UPDATE settings SET json = '{"excludedApps":[]}')");
    EXPECT_EQ(load_settings(store).error().message, "missing field `paused`");
}

TEST_F(SchemaTest, DeletingAnItemCascadesToItsOwnRowsOnly) {
    insert_item(store, {.id = "a", .text = "图片 · 1 × 1", .kind = "image", .captured_at = 1});
    insert_group(store, "group-1", "工作");
    link_group(store, "a", "group-1");
    insert_format(store, "a", "HTML Format", as_bytes("<b>"));
    insert_asset(store, "a", 1, 1, as_bytes("png"), as_bytes("th"));
    insert_ocr(store, "a", "识别的文字");
    exec_sql(store, "INSERT INTO item_edits (item_id, original_text) VALUES ('a', 'x')");
    exec_sql(store, "INSERT INTO ocr_retries VALUES ('a', 2, 1, 5)");
    exec_sql(store, "INSERT INTO capture_recent VALUES ('', 'fp', 1, NULL)");
    set_sync_state_row(store, "active_owner", "env:acct");
    exec_sql(store, "INSERT INTO shared_outbox VALUES ('o', 'env:acct', 'item:fp', 0, '{}', NULL, 0)");

    exec_sql(store, "DELETE FROM items WHERE id = 'a'");
    for (const char* table : {"item_groups", "item_formats", "item_assets", "item_ocr", "item_edits",
                              "ocr_versions", "ocr_retries"}) {
        EXPECT_EQ(query_int(store, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The search text has three characters because a trigram index finds nothing for a shorter
    // MATCH. A count of 0 shows that the index entry went too, not just the item_ocr row.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM ocr_fts WHERE ocr_fts MATCH '识别的'"), 0);
    // These rows do not belong to the item, so the one row put into each must remain.
    for (const char* table : {"groups", "capture_recent", "sync_state", "shared_outbox"}) {
        EXPECT_EQ(query_int(store, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    }

    // Deleting a group removes its links and keeps the items.
    insert_item(store, {.id = "b", .text = "b", .captured_at = 2});
    link_group(store, "b", "group-1");
    exec_sql(store, "DELETE FROM groups");
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM item_groups"), 0);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items"), 1);
}

TEST_F(SchemaTest, UniquenessOfFingerprintsAndGroupNameKeys) {
    insert_item(store, {.id = "a", .text = "same", .captured_at = 1});
    // Copies everything but the id and the times, so the fingerprint collides while the id does
    // not; the message check makes sure that this constraint is the one that refused.
    auto stmt = sqlite::Statement::prepare(
        store.connection(),
        "INSERT INTO items (id, text, kind, source, source_id, device, captured_at,"
        " created_at, fingerprint) SELECT 'b', text, kind, source, source_id,"
        " device, 1, 1, fingerprint FROM items WHERE id = 'a'");
    ASSERT_TRUE(stmt);
    EXPECT_NE(stmt->run().error().message.find("UNIQUE constraint failed: items.fingerprint"),
              std::string::npos);
    insert_group(store, "group-1", "Work");
    // The id and the name differ from the first group's, which leaves the key 'work' to collide
    // with the one stored for "Work".
    auto group = sqlite::Statement::prepare(store.connection(),
                                            "INSERT INTO groups VALUES ('group-2', 'WORK', 'work', 1)");
    EXPECT_FALSE(group->run());
}

// Full-text index pages change whenever a row is re-tokenised, so comparing them shows whether an
// update paid for re-indexing.
std::string fts_pages(HistoryStore& store) {
    return query_text(store, "SELECT group_concat(id || ':' || hex(block), ',') FROM items_fts_data");
}

TEST_F(SchemaTest, FlagUpdatesDoNotReindexButTextUpdatesDo) {
    // The word lies behind 1,048,576 other characters, so finding it also shows that a long text
    // is indexed to its end.
    insert_item(store, {.id = "a", .text = std::string(1 << 20, 'x') + "needle", .captured_at = 1});
    std::string before = fts_pages(store);
    exec_sql(store, "UPDATE items SET favorite = 1, captured_at = 5, deleted_at = NULL WHERE id = 'a'");
    // SQLite fires an UPDATE OF trigger for a column that is merely named in SET, so equal pages
    // here mean that the values are compared too.
    exec_sql(store, "UPDATE items SET text = text, source = source WHERE id = 'a'");  // unchanged values
    EXPECT_EQ(fts_pages(store), before);

    HistoryQuery q;
    q.text = "needle";
    EXPECT_EQ(search_history(store, q)->total, 1u);
    exec_sql(store, "UPDATE items SET text = 'haystack' WHERE id = 'a'");
    EXPECT_NE(fts_pages(store), before);
    // The old text's trigrams must leave the index when the new ones enter; otherwise the row
    // would still be found by its former word.
    EXPECT_EQ(search_history(store, q)->total, 0u);
    q.text = "hays";
    EXPECT_EQ(search_history(store, q)->total, 1u);
    // An FTS5 command in the form of an insert: it adds no row, and fails if the index is
    // inconsistent.
    exec_sql(store, "INSERT INTO items_fts(items_fts) VALUES ('integrity-check')");
}

TEST_F(SchemaTest, SchemaScriptTwiceChangesNothing) {
    insert_item(store, {.id = "a", .text = "t", .captured_at = 1});
    // Sorted by name so that the two snapshots compare as text. Objects without SQL, such as
    // automatic indexes, give NULL and are skipped by group_concat.
    std::string master = query_text(store,
                                    "SELECT group_concat(type || name || sql, ';') FROM "
                                    "(SELECT * FROM sqlite_master ORDER BY name)");
    std::string dump = logical_dump(store);
    ASSERT_TRUE(sqlite::exec(store.connection(), store_detail::schema_script));
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(type || name || sql, ';') FROM "
                         "(SELECT * FROM sqlite_master ORDER BY name)"),
              master);
    EXPECT_EQ(logical_dump(store), dump);
    // Written as a number, so it has to be changed together with schema_version.
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 10);
}

}  // namespace
}  // namespace quorvel
