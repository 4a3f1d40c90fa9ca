/*
 * Checks the fingerprint migration on a temporary database that is filled with rows carrying
 * old-style fingerprints. Each test inserts items, runs migrate_text_fingerprints and compares
 * compact text dumps of the tables with literal strings. Covered are which duplicate survives,
 * what it inherits, which rows stay as they were, and the rollback after a failing statement.
 */
#include <gtest/gtest.h>

#include "quorvel/model/item.hpp"
#include "quorvel/store/migration.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class MigrationTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, so the store is destroyed first and the directory outlives the open
    // database.
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // Old databases carry fingerprints of another form; each row gets one of its own.
    void old_item(ItemRow row) {
        // A fingerprint set by the caller is kept, which the collision test relies on.
        if (!row.fingerprint) row.fingerprint = "old-" + row.id;
        insert_item(store, row);
    }
    // Dumps items ordered by id as id,captured_at,favorite,deleted_at,kind with ';' between rows;
    // a live row shows 'live' as its deletion time. group_concat over no rows is NULL, which
    // IFNULL turns into an empty string.
    std::string rows() {
        return query_text(
            store,
            "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT id || ',' || captured_at || ',' || favorite"
            " || ',' || IFNULL(deleted_at, 'live') || ',' || kind AS r FROM items ORDER BY id)");
    }
    // Dumps group links as item>group, ordered so that the result doesn't depend on insertion
    // order.
    std::string links() {
        return query_text(
            store,
            "SELECT IFNULL(group_concat(l, ';'), '') FROM (SELECT item_id || '>' || group_id AS l"
            " FROM item_groups ORDER BY item_id, group_id)");
    }
};

TEST_F(MigrationTest, EmptyDatabaseOnlyGetsTheVersion) {
    // Set to 0 beforehand so that the 9 below can come from nothing but the migration.
    exec_sql(store, "PRAGMA user_version = 0");
    ASSERT_TRUE(migrate_text_fingerprints(store));
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 9);
    EXPECT_EQ(rows(), "");
}

TEST_F(MigrationTest, LiveCopiesMergeIntoTheFavouriteWithEveryGroup) {
    insert_group(store, "group-a", "A");
    insert_group(store, "group-b", "B");
    // The favourite ranks first although it is the oldest of the three live rows, so it keeps its
    // id and takes time 3 from the newest.
    old_item({.id = "oldest", .text = "same", .captured_at = 1, .favorite = true});
    old_item({.id = "middle", .text = "same", .captured_at = 2});
    old_item({.id = "newest", .text = "same", .captured_at = 3});
    link_group(store, "oldest", "group-a");
    link_group(store, "newest", "group-b");
    insert_format(store, "oldest", "HTML Format", as_bytes("mine"));
    insert_format(store, "newest", "HTML Format", as_bytes("theirs"));
    insert_format(store, "newest", "Rich Text Format", as_bytes("rtf"));
    ASSERT_TRUE(migrate_text_fingerprints(store));
    EXPECT_EQ(rows(), "oldest,3,1,live,text");
    EXPECT_EQ(links(), "oldest>group-a;oldest>group-b");
    // Both copies have an HTML Format and the survivor's own data stays; the Rich Text Format
    // exists on the removed copy alone and is carried over.
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(name || '=' || CAST(data AS TEXT), ';') FROM"
                         " (SELECT * FROM item_formats ORDER BY name)"),
              "HTML Format=mine;Rich Text Format=rtf");
    EXPECT_EQ(query_text(store, "SELECT fingerprint FROM items"), text_fingerprint("same"));
}

// Each case gives the rows of one text and the single row expected to remain. The inputs are
// chosen so that a lower-ranked rule would pick the other row, or so that just the final tie-break
// on id is left to decide.
TEST_F(MigrationTest, SurvivorRules) {
    struct Case {
        const char* id;
        std::vector<ItemRow> rows;
        std::string expected;
    } cases[] = {
        {"live-beats-deleted-favourite",
         {{.id = "live", .text = "t", .captured_at = 1},
          {.id = "dead", .text = "t", .captured_at = 9, .favorite = true, .deleted_at = 10}},
         "live,1,0,live,text"},
        {"all-deleted-stays-deleted",
         {{.id = "d1", .text = "t", .captured_at = 1, .deleted_at = 5},
          {.id = "d2", .text = "t", .captured_at = 2, .deleted_at = 6}},
         "d2,2,0,6,text"},
        {"text-and-link-merge-keeping-the-survivors-kind",
         {{.id = "l", .text = "https://x.example", .kind = "link", .captured_at = 2},
          {.id = "t", .text = "https://x.example", .kind = "text", .captured_at = 1}},
         "l,2,0,live,link"},
        {"ties-go-to-the-smaller-id",
         {{.id = "b", .text = "t", .captured_at = 1}, {.id = "a", .text = "t", .captured_at = 1}},
         "a,1,0,live,text"},
    };
    for (const auto& c : cases) {
        // The cases share one store, so rows left by the previous case must go before the next is
        // inserted.
        exec_sql(store, "DELETE FROM items");
        for (const auto& row : c.rows) old_item(row);
        ASSERT_TRUE(migrate_text_fingerprints(store)) << c.id;
        EXPECT_EQ(rows(), c.expected) << c.id;
    }
}

// The edited row wins over the newer plain one but takes its time, 5. The deleted row ranks last,
// and its time 9, favourite flag and group link are all dropped.
TEST_F(MigrationTest, EditedCopyIsPreferredAndDeletedCopiesGiveNothing) {
    insert_group(store, "group-a", "A");
    old_item({.id = "plain", .text = "t", .captured_at = 5});
    old_item({.id = "edited", .text = "t", .captured_at = 1});
    old_item({.id = "dead", .text = "t", .captured_at = 9, .favorite = true, .deleted_at = 10});
    link_group(store, "dead", "group-a");
    exec_sql(store, "INSERT INTO item_edits (item_id, original_text) VALUES ('edited', 'x')");
    ASSERT_TRUE(migrate_text_fingerprints(store));
    EXPECT_EQ(rows(), "edited,5,0,live,text");
    EXPECT_EQ(links(), "");
}

TEST_F(MigrationTest, EveryTextGetsItsFingerprintAndImagesAreUntouched) {
    old_item({.id = "single", .text = "only once", .captured_at = 1});
    insert_item(
        store,
        {.id = "img", .text = "图片 · 1 × 1", .kind = "image", .captured_at = 1, .fingerprint = "image-fp"});
    // An old fingerprint equal to the new fingerprint of another row must not collide midway.
    old_item({.id = "x", .text = "x", .captured_at = 1, .fingerprint = text_fingerprint("y")});
    // x and y hold each other's future fingerprint, so whichever were rewritten first would clash
    // with the other if there were no placeholder pass.
    old_item({.id = "y", .text = "y", .captured_at = 1, .fingerprint = text_fingerprint("x")});
    ASSERT_TRUE(migrate_text_fingerprints(store));
    EXPECT_EQ(query_text(store, "SELECT fingerprint FROM items WHERE id = 'single'"),
              text_fingerprint("only once"));
    EXPECT_EQ(query_text(store, "SELECT fingerprint FROM items WHERE id = 'img'"), "image-fp");
    // The image above keeps its fingerprint because every statement of the migration that picks
    // rows to merge or rewrite is limited to the kinds text and link.
    EXPECT_EQ(query_text(store, "SELECT fingerprint FROM items WHERE id = 'x'"), text_fingerprint("x"));
}

TEST_F(MigrationTest, AFailureRollsEverythingBack) {
    old_item({.id = "a", .text = "t", .captured_at = 1});
    old_item({.id = "b", .text = "t", .captured_at = 2});
    exec_sql(store, "PRAGMA user_version = 8");
    // A trigger that refuses the final fingerprint write stands in for a failing statement.
    exec_sql(store,
             "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF fingerprint ON items"
             " WHEN new.fingerprint NOT LIKE 'migration/%' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Taken once the rows, the version and the trigger are in place, so that any difference
    // afterwards is the migration's doing.
    std::string before = logical_dump(store);
    auto st = migrate_text_fingerprints(store);
    ASSERT_FALSE(st);
    // The trigger's own message must reach the caller, which shows that the failure is the
    // intended one.
    EXPECT_NE(st.error().message.find("refused"), std::string::npos);
    EXPECT_EQ(logical_dump(store), before);
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 8);
}

}  // namespace
}  // namespace quorvel
