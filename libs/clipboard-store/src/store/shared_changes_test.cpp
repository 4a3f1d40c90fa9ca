/*
 * Exercises queueing, looking up and applying shared changes on a SQLite store in a temporary
 * directory, with a manual clock so that due and deletion times compare exactly. The queueing
 * tests set an owner in the sync state, enqueue, and read the outbox tables back. The lookup test
 * lays queued changes over a cached one. The last test takes one item through a chain of records,
 * each step starting from the state the step before left.
 */
#include <gtest/gtest.h>

#include "quorvel/model/item.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// The apply test depends on its item with the text "a" having this fingerprint, since records find
// their item by fingerprint alone.
const std::string queued_fingerprint = text_fingerprint("a");

class SharedChangesTest : public ::testing::Test {
  protected:
    // Members are built in order and destroyed in reverse: time is already fixed when the store
    // opens, and the store goes before its directory.
    ScopedManualClock clock{1'000'000};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    SharedRecord record(bool favorite = true) {
        SharedRecord r;
        r.fingerprint = queued_fingerprint;
        r.favorite = favorite;
        return r;
    }
};

// Success with an empty outbox is expected: queue_shared_change returns false before it validates
// the payload, and enqueue_shared_change drops that flag.
TEST_F(SharedChangesTest, NothingIsQueuedWithoutAnAccountThatTakesPart) {
    struct Case {
        const char* id;
        std::optional<std::string> owner;
        bool ready;
    } cases[] = {
        {"no-owner-row", std::nullopt, false}, {"empty-owner", "", true}, {"not-ready", "env:acct", false}};
    for (const auto& c : cases) {
        // Removes the owner and ready rows of the previous case, which would otherwise leak into
        // this one.
        exec_sql(store, "DELETE FROM sync_state");
        if (c.owner) activate_owner(store, *c.owner, c.ready);
        // Even an invalid payload passes: nothing would be queued.
        SharedRecord invalid = record();
        invalid.version = 2;
        EXPECT_TRUE(enqueue_shared_change(store, invalid, 0)) << c.id;
        EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM shared_outbox"), 0) << c.id;
    }
}

// A base is the cached revision plus the changes already queued for the same entity: 5 + 0 = 5,
// then 5 + 1 = 6. The group list has neither, so it starts at 0.
TEST_F(SharedChangesTest, BasesCountFromTheCachedRevisionAndDueTimesAddTheDelay) {
    activate_owner(store);
    // The payload can be a bare '{}' because queueing reads only the revision from the cache.
    exec_sql(store, ("INSERT INTO shared_cache VALUES ('" + std::string(test_owner) +
                     "', 'item:" + queued_fingerprint + "', 5, '{}', 'op')")
                        .c_str());
    ASSERT_TRUE(enqueue_shared_change(store, record(), 0));
    clock->advance(7);
    // Due at 1000007 + 10000 = 1010007, later than the group list queued after it without a delay.
    ASSERT_TRUE(enqueue_shared_change(store, record(false), 10'000));
    ASSERT_TRUE(enqueue_shared_change(store, SharedGroups{}, 0));
    auto rows = shared_outbox_rows(store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "item:" + queued_fingerprint + "|5|1000000|" + serialize_shared_payload(record()));
    EXPECT_TRUE(rows[1].starts_with("item:" + queued_fingerprint + "|6|1010007|")) << rows[1];
    EXPECT_EQ(rows[2], R"(groups|0|1000007|{"kind":"groups","version":1,"groups":[]})");
    EXPECT_EQ(query_text(store, "SELECT owner FROM shared_outbox LIMIT 1"), test_owner);

    SharedRecord invalid = record();
    // With an active, ready owner the validation is reached, so the error now surfaces.
    invalid.fingerprint = "ABC";
    EXPECT_EQ(enqueue_shared_change(store, invalid, 0).error().message, "无效的记录元数据");
}

TEST_F(SharedChangesTest, ItemRecordsListSortedGroupsAndQueueContentOnce) {
    activate_owner(store);
    insert_item(store, {.id = "a", .text = "a", .captured_at = 1, .favorite = true});
    insert_format(store, "a", "HTML Format", as_bytes("<b>a</b>"));
    const std::string group_a = "group-0b7e1c9a-1111-4222-8333-444455556666";
    const std::string group_b = "group-7b7e1c9a-1111-4222-8333-444455556666";
    // Groups are inserted and linked in reverse id order, so the sorted list below can only come
    // from the query's ORDER BY.
    insert_group(store, group_b, "B");
    insert_group(store, group_a, "A");
    link_group(store, "a", group_b);
    link_group(store, "a", group_a);

    ASSERT_TRUE(enqueue_item_record(store, "a", false, "", 0));
    ASSERT_TRUE(enqueue_item_record(store, "a", false, "", 0));  // content already pending: not again
    auto rows = shared_outbox_rows(store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find(R"("groupIds":[")" + group_a + R"(",")" + group_b + R"("])"), std::string::npos)
        << rows[0];
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_outbox"), 1);
    auto upload = parse_capture_payload(query_text(store, "SELECT payload FROM sync_outbox"));
    ASSERT_TRUE(upload) << upload.error().message;
    EXPECT_TRUE(upload->history_only);
    EXPECT_EQ(upload->item.id, "a");
    // Base64 of the eight bytes of "<b>a</b>", hence the single padding character.
    EXPECT_EQ(upload->formats.at("HTML Format"), "PGI+YTwvYj4=");
    EXPECT_FALSE(upload->png);

    // A deletion never queues content, even for a favourite.
    exec_sql(store, "DELETE FROM sync_outbox");
    // The outbox was just emptied, so a pending upload cannot be what stops this one: a deleted
    // record is not kept, and the function returns before the upload step.
    ASSERT_TRUE(enqueue_item_record(store, "a", true, "explicit", 0));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_outbox"), 0);

    // The item row is read first, so an unknown id fails before anything is queued.
    EXPECT_EQ(enqueue_item_record(store, "missing", false, "", 0).error().message, "Query returned no rows");
}

TEST_F(SharedChangesTest, KeptImageWithoutItsAssetFailsAndQueuesNothing) {
    activate_owner(store);
    insert_item(store,
                {.id = "img", .text = "图片 · 1 × 1", .kind = "image", .captured_at = 1, .favorite = true});
    // The asset is read after the shared record has been queued, so the failure comes late and
    // only a rollback can leave the outbox empty.
    EXPECT_FALSE(update_favorite(store, "img", true));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM shared_outbox"), 0);  // rolled back with the favourite
    insert_asset(store, "img", 1, 1, as_bytes("PNG"), as_bytes("t"));
    ASSERT_TRUE(update_favorite(store, "img", true));
    auto upload = parse_capture_payload(query_text(store, "SELECT payload FROM sync_outbox"));
    EXPECT_EQ(upload->png, "UE5H");
}

TEST_F(SharedChangesTest, LatestPayloadPrefersTheNewestQueuedChange) {
    // The lookup itself succeeds; the dereferenced result is an empty optional.
    EXPECT_FALSE(*latest_shared_payload(store, test_owner, queued_fingerprint));
    std::string cached = serialize_shared_payload(record(false));
    exec_sql(store, ("INSERT INTO shared_cache VALUES ('" + std::string(test_owner) +
                     "', 'item:" + queued_fingerprint + "', 3, '" + cached + "', 'op')")
                        .c_str());
    EXPECT_EQ(*latest_shared_payload(store, test_owner, queued_fingerprint), SharedPayload(record(false)));
    EXPECT_FALSE(*latest_shared_payload(store, "other-owner", queued_fingerprint));

    activate_owner(store);
    SharedRecord first = record();
    SharedRecord second = record();
    second.deleted = true;
    ASSERT_TRUE(enqueue_shared_change(store, first, 0));
    ASSERT_TRUE(enqueue_shared_change(store, second, 0));
    // Both changes share one entity, so the higher rowid decides.
    EXPECT_EQ(*latest_shared_payload(store, test_owner, queued_fingerprint), SharedPayload(second));

    exec_sql(store, "UPDATE shared_outbox SET payload = 'garbage'");
    // The result itself fails here: an unreadable queued payload is an error, with no fall back to
    // the valid cached one.
    EXPECT_FALSE(latest_shared_payload(store, test_owner, queued_fingerprint));
}

TEST_F(SharedChangesTest, ApplyingRecordsToTheLocalItem) {
    insert_item(store, {.id = "a", .text = "a", .captured_at = 1});
    insert_group(store, "group-1", "one");
    insert_group(store, "group-2", "two");
    link_group(store, "a", "group-2");
    // Gives favourite, deletion time or 'live', and linked groups; no WHERE is needed as the store
    // holds one item.
    auto state = [&] {
        return query_text(store,
                          "SELECT favorite || ',' || IFNULL(deleted_at, 'live') || ',' || IFNULL((SELECT "
                          "group_concat(group_id)"
                          " FROM item_groups), '') FROM items");
    };

    SharedRecord deleted = record(true);
    deleted.deleted = true;
    deleted.group_ids = {"group-1", "group-missing"};
    // The link to group-2 goes because the record does not name it, and group-missing is skipped
    // because no such group exists here.
    ASSERT_TRUE(apply_shared_record(store, deleted, false));
    EXPECT_EQ(state(), "1,1000000,group-1");
    clock->advance(50);
    ASSERT_TRUE(apply_shared_record(store, deleted, false));
    EXPECT_EQ(state(), "1,1000000,group-1");  // keeps the first deletion time

    SharedRecord loose = record(false);
    loose.group_ids = {"group-missing"};
    ASSERT_TRUE(apply_shared_record(store, loose, false));
    EXPECT_EQ(state(), "0,1000000,");  // not kept, not revived: stays deleted, links gone
    ASSERT_TRUE(apply_shared_record(store, loose, true));
    EXPECT_EQ(state(), "0,live,");

    // Deletes the item again, so that the next record has something to bring back without revive.
    ASSERT_TRUE(apply_shared_record(store, deleted, false));
    SharedRecord grouped = record(false);
    grouped.group_ids = {"group-2"};
    ASSERT_TRUE(apply_shared_record(store, grouped, false));
    EXPECT_EQ(state(), "0,live,group-2");  // a group that exists keeps it

    std::string before = logical_dump(store);
    // A group list is not a record and is ignored, and a fingerprint without a local item returns
    // before any write, even with revive set.
    ASSERT_TRUE(apply_shared_record(store, SharedGroups{}, true));
    SharedRecord elsewhere = record();
    elsewhere.fingerprint = std::string(64, '0');
    ASSERT_TRUE(apply_shared_record(store, elsewhere, true));
    EXPECT_EQ(logical_dump(store), before);
}

}  // namespace
}  // namespace quorvel
