/*
 * Drives favourite changes, deletion with undo, history clearing and the age purge on a real
 * database, and checks rows, queued shared changes and returned errors. Time moves only when a
 * test sets the manual clock, so each limit can be tried to the millisecond. An item goes from
 * live to tombstone (deleted_at set) to removed row. Undo takes the first step back within about
 * ten seconds, and the purge takes both steps forward. The purge runs either whole, or in steps
 * that share one PurgeProgress and are repeated until a step reports nothing more.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// Far enough from zero that items 30 or 31 days old still have positive times, while captured_at =
// 0 means 100 days old and so well past any retention used here.
constexpr std::int64_t retention_start = 100 * day_ms;

// The members' order matters: the clock is in place before the store opens, and the store,
// declared last, is destroyed before the directory that holds its database.
class RetentionTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{retention_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // False for a tombstone as well as for an absent row; together with exists() it tells the
    // three states apart. The id is pasted into the SQL, so test ids must contain no quote.
    bool live(const std::string& id) {
        return query_int(store,
                         "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND id = '" + id + "'") == 1;
    }
    // Counts tombstones too, so it turns false only once the row itself has been removed.
    bool exists(const std::string& id) {
        return query_int(store, "SELECT COUNT(*) FROM items WHERE id = '" + id + "'") == 1;
    }
};

TEST_F(RetentionTest, FavouritesFailOnMissingItemsAndQueueEachChange) {
    activate_owner(store);
    insert_item(store, {.id = "a", .text = "a", .captured_at = retention_start});
    insert_item(store,
                {.id = "gone", .text = "g", .captured_at = retention_start, .deleted_at = retention_start});
    ASSERT_TRUE(update_favorite(store, "a", true));
    ASSERT_TRUE(update_favorite(store, "a", true));  // the same value still counts
    EXPECT_EQ(shared_outbox_rows(store).size(), 2u);
    EXPECT_EQ(query_int(store, "SELECT favorite FROM items WHERE id = 'a'"), 1);
    // A tombstone is treated like an id that was never stored, so deleting an item twice fails the
    // second time.
    for (const char* id : {"gone", "missing"}) {
        const Error no_record{"Record no longer exists", ErrorKind::not_found};
        EXPECT_EQ(update_favorite(store, id, true).error(), no_record) << id;
        EXPECT_EQ(soft_delete_item(store, id).error(), no_record) << id;
    }
}

TEST_F(RetentionTest, DeleteUndoWindowEndsAtTenThousandMilliseconds) {
    activate_owner(store);
    insert_item(store, {.id = "a", .text = "a", .captured_at = retention_start, .favorite = true});
    insert_item(store, {.id = "b", .text = "b", .captured_at = retention_start});
    // Lets the restore below show that a soft delete leaves the format rows in place; they cascade
    // only when the item's row is really deleted.
    insert_format(store, "a", "HTML Format", as_bytes("x"));

    ASSERT_TRUE(soft_delete_item(store, "a"));
    auto rows = shared_outbox_rows(store);
    ASSERT_EQ(rows.size(), 1u);
    // The deletion is queued at once but falls due only when the undo window ends. The bars around
    // the number make it match a whole field.
    EXPECT_NE(rows[0].find("|" + std::to_string(retention_start + 10'000) + "|"), std::string::npos)
        << rows[0];
    EXPECT_NE(rows[0].find(R"("deleted":true,"reason":"explicit")"), std::string::npos) << rows[0];

    // Exactly 10,000 ms after the deletion: the last millisecond at which a single item can be
    // restored.
    clock->set(retention_start + 10'000);
    ASSERT_TRUE(restore_deleted_item(store, "a"));
    EXPECT_TRUE(live("a"));
    EXPECT_EQ(shared_outbox_rows(store).size(), 1u);  // due exactly now: it may be on its way, so it stays
    EXPECT_EQ(load_item(store, "a")->rich_formats, std::vector<std::string>{"HTML Format"});
    EXPECT_EQ(restore_deleted_item(store, "a").error().message, "Undo has expired");  // live item

    // b is deleted at +10,000 and so falls due at +20,000. At +19,999 the change is still waiting
    // and can be taken back; the one row left is a's.
    ASSERT_TRUE(soft_delete_item(store, "b"));
    clock->set(retention_start + 19'999);
    ASSERT_TRUE(restore_deleted_item(store, "b"));
    EXPECT_EQ(shared_outbox_rows(store).size(), 1u);  // b's deletion, not yet due, is withdrawn
    ASSERT_TRUE(soft_delete_item(store, "b"));
    // The second deletion was at +19,999, so this is 10,001 ms later, the first millisecond too
    // late.
    clock->set(retention_start + 19'999 + 10'001);
    EXPECT_EQ(restore_deleted_item(store, "b").error().message, "Undo has expired");
    EXPECT_FALSE(live("b"));
    // Unlike deleting, restoring does not report an unknown id as not_found: it gives the same
    // error as an expired undo.
    EXPECT_EQ(restore_deleted_item(store, "missing").error(),
              (Error{"Undo has expired", ErrorKind::invalid_input}));
}

TEST_F(RetentionTest, UndoKeepsADeletionThatIsAlreadyDue) {
    activate_owner(store);
    insert_item(store, {.id = "a", .text = "a", .captured_at = retention_start});
    ASSERT_TRUE(soft_delete_item(store, "a"));
    // The clock has not moved, so the undo window is open; only the due time differs. This shows
    // that withdrawal depends on the queued row's due time, not on the item's age as a tombstone.
    exec_sql(store, "UPDATE shared_outbox SET due = 0");  // already due, may have been sent
    ASSERT_TRUE(restore_deleted_item(store, "a"));
    EXPECT_EQ(shared_outbox_rows(store).size(), 1u);
}

TEST_F(RetentionTest, ClearSparesKeptItemsAndItsUndoEndsBeforeTenSeconds) {
    activate_owner(store);
    insert_group(store, "group-1", "g");
    insert_item(store, {.id = "plain1", .text = "1", .captured_at = retention_start});
    insert_item(store, {.id = "plain2", .text = "2", .captured_at = retention_start});
    insert_item(store, {.id = "fav", .text = "f", .captured_at = retention_start, .favorite = true});
    insert_item(store, {.id = "grouped", .text = "g", .captured_at = retention_start});
    link_group(store, "grouped", "group-1");

    // The result carries the ids and the common deletion time, and undoing the clear needs both:
    // the time tells the clear's tombstones from later ones.
    auto cleared = mark_history_cleared(store);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->deleted_at, retention_start);
    EXPECT_EQ(cleared->ids.size(), 2u);
    EXPECT_TRUE(live("fav"));
    EXPECT_TRUE(live("grouped"));
    EXPECT_TRUE(shared_outbox_rows(store).empty());  // a clear stays on this device

    // One of them is deleted again since: only the one still carrying the clear's stamp returns.
    clock->set(retention_start + 5);
    ASSERT_TRUE(restore_deleted_item(store, "plain2"));
    ASSERT_TRUE(soft_delete_item(store, "plain2"));
    // The last millisecond for undoing a clear. This limit excludes 10,000, where restoring a
    // single item still works.
    clock->set(retention_start + 9'999);
    EXPECT_EQ(restore_cleared_items(store, cleared->ids, cleared->deleted_at), 1u);
    EXPECT_TRUE(live("plain1"));
    EXPECT_FALSE(live("plain2"));

    // Takes plain1 alone: plain2 is already a tombstone, and the favourite and the grouped item
    // are spared.
    auto again = mark_history_cleared(store);
    ASSERT_TRUE(again);
    clock->set(again->deleted_at + 10'000);
    EXPECT_EQ(restore_cleared_items(store, again->ids, again->deleted_at).error(),
              (Error{"撤销期限已过", ErrorKind::invalid_input}));
    EXPECT_FALSE(live("plain1"));

    // Clearing an empty history is a success with no ids, still stamped with the current time.
    exec_sql(store, "DELETE FROM items");
    auto empty = mark_history_cleared(store);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ids.empty());
    EXPECT_EQ(empty->deleted_at, again->deleted_at + 10'000);
}

TEST_F(RetentionTest, PurgeExpiresAtTheRetentionBoundaryAndRemovesOldTombstones) {
    activate_owner(store);
    insert_group(store, "group-1", "g");
    // No settings are saved in this test, so the store's own retention applies. An item of exactly
    // 30 days stays; one millisecond more expires it.
    const std::int64_t thirty_days = 30 * day_ms;
    insert_item(store, {.id = "just-over", .text = "1", .captured_at = retention_start - thirty_days - 1});
    insert_item(store, {.id = "exactly", .text = "2", .captured_at = retention_start - thirty_days});
    insert_item(store, {.id = "old-fav", .text = "3", .captured_at = 0, .favorite = true});
    insert_item(store, {.id = "old-grouped", .text = "4", .captured_at = 0});
    link_group(store, "old-grouped", "group-1");
    // This tombstone is 10,001 ms old, just past its undo window; the next is 10,000 ms old and
    // can still be restored.
    insert_item(store, {.id = "tomb-old",
                        .text = "5",
                        .captured_at = retention_start,
                        .deleted_at = retention_start - 10'001});
    insert_item(store, {.id = "tomb-fresh",
                        .text = "6",
                        .captured_at = retention_start,
                        .deleted_at = retention_start - 10'000});
    // Long past its undo window, so nothing but the queued change inserted below keeps this row.
    insert_item(store, {.id = "tomb-pending", .text = "7", .captured_at = retention_start, .deleted_at = 0});
    insert_format(store, "tomb-old", "HTML Format", as_bytes("x"));
    // The entity is built from the fingerprint of the item's text, so "7" must match the insert
    // above. The owner is another account: a queued change holds the tombstone whoever owns it.
    exec_sql(store, ("INSERT INTO shared_outbox VALUES ('p', 'someone-else', 'item:" + text_fingerprint("7") +
                     "', 0, '{}', NULL, 0)")
                        .c_str());

    EXPECT_EQ(purge_expired(store), 2u);  // one expired, one tombstone removed
    // Expiry makes a tombstone, it does not remove the row; just-over still exists and is removed
    // by a later purge.
    EXPECT_FALSE(live("just-over"));
    EXPECT_TRUE(live("exactly"));
    EXPECT_TRUE(live("old-fav"));
    EXPECT_TRUE(live("old-grouped"));
    EXPECT_FALSE(exists("tomb-old"));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM item_formats"), 0);  // with its cascades
    EXPECT_TRUE(exists("tomb-fresh"));                                    // its undo still works
    EXPECT_TRUE(exists("tomb-pending"));  // a shared change still waits for it
    auto rows = shared_outbox_rows(store);
    // The row inserted by hand and the deletion queued for just-over. An expiry is due at once,
    // without the ten seconds an explicit deletion waits.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find(R"("deleted":true,"reason":"expired")"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("|" + std::to_string(retention_start) + "|"), std::string::npos) << rows[1];

    // The expired item's own record now keeps it until that change has left the queue.
    clock->set(retention_start + 10'001);
    EXPECT_EQ(purge_expired(store), 2u);  // "exactly" is now over the line; tomb-fresh is removed
    EXPECT_FALSE(live("exactly"));
    EXPECT_FALSE(exists("tomb-fresh"));
    EXPECT_TRUE(exists("just-over"));
    // Frees both tombstones that were held by queued changes, just-over and tomb-pending, which
    // make up the next count of 2.
    exec_sql(store, "DELETE FROM shared_outbox");
    EXPECT_EQ(purge_expired(store), 2u);
    EXPECT_FALSE(exists("just-over"));
    EXPECT_FALSE(exists("tomb-pending"));
    EXPECT_TRUE(exists("exactly"));  // deleted just now: its undo window is still open
    EXPECT_EQ(purge_expired(store), 0u);
}

// A history whose items expire by the thousand (a shortened retention, a long time away) is
// purged in steps: no transaction of the running program's purge changes more than a step's
// rows, and the steps together purge what one purge would.
TEST_F(RetentionTest, ThePurgeInStepsChangesABoundedNumberOfRowsPerTransaction) {
    // The checks below want at least three expiry reads and three commits, so these counts must
    // stay large enough against purge_step_items.
    constexpr int expired = 700;
    constexpr int tombstones = 600;
    // One transaction spares a commit per insert, and it ends before the hooks are set, so the
    // setup is not counted.
    exec_sql(store, "BEGIN");
    for (int i = 0; i < expired; ++i) {
        // Fingerprints are unique in items, so each row gets a text of its own.
        insert_item(store, {.id = "old-" + std::to_string(i),
                            .text = "old " + std::to_string(i),
                            .captured_at = retention_start - 31 * day_ms});
    }
    for (int i = 0; i < tombstones; ++i) {
        insert_item(store, {.id = "tomb-" + std::to_string(i),
                            .text = "tomb " + std::to_string(i),
                            .captured_at = retention_start,
                            .deleted_at = retention_start - 20'000});
    }
    insert_item(store, {.id = "kept", .text = "kept", .captured_at = retention_start});
    exec_sql(store, "COMMIT");

    // The rows of items each transaction changes.
    struct Counts {
        int current = 0;
        std::vector<int> per_transaction;
    } counts;
    // SQLite calls this for each row inserted, updated or deleted. The table name filters out rows
    // that triggers and cascades change elsewhere.
    sqlite3_update_hook(
        store.connection(),
        [](void* context, int, const char*, const char* table, sqlite3_int64) {
            if (std::string_view(table) == "items") ++static_cast<Counts*>(context)->current;
        },
        &counts);
    sqlite3_commit_hook(
        store.connection(),
        [](void* context) {
            // Closes the count of the transaction now committing and starts the next from zero.
            auto& c = *static_cast<Counts*>(context);
            c.per_transaction.push_back(c.current);
            c.current = 0;
            // Zero lets the commit go on; any other value would turn it into a rollback.
            return 0;
        },
        &counts);

    // The statements the steps run: each step goes on from where the last one stopped, so that
    // none reads again the rows expired before it.
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        store.connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* stmt, void*) {
            // sqlite3_sql gives the text with its placeholders unfilled, so it can be compared by
            // prefix and prepared again below.
            static_cast<std::vector<std::string>*>(context)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &statements);

    std::uint64_t purged = 0;
    // Carries the position from step to step, so the same object must be passed until the purge is
    // done.
    PurgeProgress progress;
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 100) << "the purge does not end";
        auto done = purge_expired_step(store, progress);
        ASSERT_TRUE(done) << done.error().message;
        purged += done->purged;
        if (!done->more) break;
    }
    // The callbacks point at locals of this test, while the store outlives them. Removing them
    // also keeps the later steps and queries out of the records.
    sqlite3_update_hook(store.connection(), nullptr, nullptr);
    sqlite3_commit_hook(store.connection(), nullptr, nullptr);
    sqlite3_trace_v2(store.connection(), 0, nullptr, nullptr);

    int expiring = 0;
    for (const std::string& sql : statements) {
        // Must match the beginning of the purge's own query. If that text changes, nothing is
        // examined and the count of expiring reads fails below.
        if (!sql.starts_with("SELECT id, captured_at FROM items")) continue;
        ++expiring;
        // Asks for the plan without running the query, so the placeholders can stay unbound.
        auto stmt = sqlite::Statement::prepare(store.connection(), "EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(stmt) << stmt.error().message;
        std::string plan;
        for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
            plan += stmt->text(3).value() + "\n";
        // A search bounded by (captured_at, id) enters the index at the stored position. A plain
        // scan would read the already expired rows again in each step.
        EXPECT_NE(plan.find("SEARCH items USING INDEX items_recency ((captured_at,id)<(?,?))"),
                  std::string::npos)
            << sql << "\n"
            << plan;
    }
    EXPECT_GE(expiring, 3);
    EXPECT_EQ(purged, static_cast<std::uint64_t>(expired + tombstones));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items WHERE id LIKE 'tomb-%'"), 0);
    // All 700 remain as tombstones: their undo window opened when they expired.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items WHERE id LIKE 'old-%'"), expired);
    EXPECT_TRUE(live("kept"));
    ASSERT_GE(counts.per_transaction.size(), 3u);
    // Twice the step size leaves room for a step that both expires items and removes tombstones.
    for (int changed : counts.per_transaction) EXPECT_LE(changed, static_cast<int>(2 * purge_step_items));
    // The next step finds nothing; once the undo window has passed, the expired rows go in steps too.
    PurgeProgress again;
    auto idle = purge_expired_step(store, again);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->purged, 0u);
    EXPECT_FALSE(idle->more);
    // No account is activated here, so no queued deletion holds the 700 tombstones back; 10,001 ms
    // are enough to remove them.
    clock->set(retention_start + 10'001);
    std::uint64_t removed = 0;
    PurgeProgress later;
    for (bool more = true; more;) {
        auto step = purge_expired_step(store, later);
        ASSERT_TRUE(step);
        EXPECT_LE(step->purged, purge_step_items);
        removed += step->purged;
        more = step->more;
    }
    EXPECT_EQ(removed, static_cast<std::uint64_t>(expired));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items"), 1);
}

// The steps go on from where the last one stopped: an item that becomes expirable behind that
// position (no longer a favourite between two steps) is left to the next purge, which expires it;
// a step that takes the last of the expired items says that nothing is left.
TEST_F(RetentionTest, APurgeInStepsGoesOnFromWhereItStopped) {
    // Exactly two full steps, so the second one ends on a full batch and must still report that
    // nothing is left.
    const int old = static_cast<int>(2 * purge_step_items);
    exec_sql(store, "BEGIN");
    for (int i = 0; i < old; ++i) {
        // Each item is one millisecond older than the one before, which fixes the order in which
        // the steps meet them.
        insert_item(store, {.id = "old-" + std::to_string(i),
                            .text = "old " + std::to_string(i),
                            .captured_at = retention_start - 31 * day_ms - i});
    }
    // The newest of the old items: the first step passes over it while it is a favourite.
    insert_item(store, {.id = "kept-then",
                        .text = "kept then",
                        .captured_at = retention_start - 31 * day_ms + 1,
                        .favorite = true});
    exec_sql(store, "COMMIT");

    PurgeProgress progress;
    auto first = purge_expired_step(store, progress);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->purged, purge_step_items);
    ASSERT_TRUE(first->more);
    // Makes the item expirable, but it is newer than all those the first step took and so lies
    // behind the stored position.
    ASSERT_TRUE(update_favorite(store, "kept-then", false));
    // Starts at one for the step already run, so the final 2 means that the loop ran once.
    int steps = 1;
    for (bool more = true; more; ++steps) {
        ASSERT_LT(steps, 10) << "the purge does not end";
        auto step = purge_expired_step(store, progress);
        ASSERT_TRUE(step) << step.error().message;
        more = step->more;
    }
    EXPECT_EQ(steps, 2) << "a step found nothing left to do";
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items WHERE id LIKE 'old-%' AND deleted_at IS NULL"), 0);
    EXPECT_TRUE(live("kept-then")) << "a step read again what the steps before it had passed over";

    // A fresh progress starts again from the newest item and so reaches kept-then.
    PurgeProgress next;
    for (bool more = true; more;) {
        auto step = purge_expired_step(store, next);
        ASSERT_TRUE(step) << step.error().message;
        more = step->more;
    }
    EXPECT_FALSE(live("kept-then"));
}

TEST_F(RetentionTest, PurgeFollowsTheStoredRetentionAndFailsOnUnreadableSettings) {
    Settings week = default_settings();
    week.retention_days = 7;
    ASSERT_TRUE(save_settings(store, week));
    // Eight days is past the stored seven but well within 30, so this item expires only if the
    // saved setting is used.
    insert_item(store, {.id = "eight-days", .text = "8", .captured_at = retention_start - 8 * day_ms});
    EXPECT_EQ(purge_expired(store), 1u);

    insert_item(store, {.id = "nine-days", .text = "9", .captured_at = retention_start - 9 * day_ms});
    // Damaged JSON makes the purge fail instead of falling back to a default. nine-days would be
    // due under the old setting, so the unchanged dump shows that nothing was purged first.
    exec_sql(store, "UPDATE settings SET json = '{'");
    std::string before = logical_dump(store);
    EXPECT_FALSE(purge_expired(store));
    EXPECT_EQ(logical_dump(store), before);
}

}  // namespace
}  // namespace quorvel
