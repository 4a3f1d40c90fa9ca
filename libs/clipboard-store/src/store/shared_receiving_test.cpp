/*
 * Drives apply_shared_revision and the queries around it against a real store, under a clock that
 * stands still until a test moves it. A test seeds the queue of own changes and the cache of
 * shared revisions by direct inserts, then passes a revision through the fixture's receive or
 * calls a store function itself. Results are read back as short text, so one comparison covers
 * several columns. Received revisions first settle the queue and the cache; the item and group
 * tables follow only when apply is true. Many tests pass false to look at the first half alone.
 */
#include <gtest/gtest.h>

#include "quorvel/model/item.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_checks.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/shared_sending.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// Day 100 leaves room to go back: the purge test places its items 40 days earlier, at day 60, and
// small deletion times such as 5 lie far in the past.
constexpr std::int64_t receiving_start = 100 * day_ms;
// Computed from the text "a", the text of the items inserted with id "a", so that shared records
// find those items. It must stay above item_a, which is built from it during start-up in the order
// of declaration.
const std::string fingerprint_a = text_fingerprint("a");
const std::string item_a = "item:" + fingerprint_a;

// The reason follows the deleted flag: "explicit" for a tombstone, empty for a live record. A
// tombstone can still be given a favourite flag or groups, which some cases use to show that
// deletion outweighs them.
SharedRecord received_record(bool favorite = false, std::vector<std::string> groups = {},
                             bool deleted = false, const std::string& fingerprint = fingerprint_a) {
    return SharedRecord{1, fingerprint, favorite, std::move(groups), deleted, deleted ? "explicit" : ""};
}

// Gives each test its own store in its own directory. The member order matters: the clock is set
// before the store opens, and the store is destroyed before the directory it lives in.
class SharedReceivingTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{receiving_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // Takes cursor and apply in another order than apply_shared_revision does, so that tests can
    // leave out the rarer arguments. The default operation "op-x" matches no queued id in these
    // tests, which makes the revision look like a change from elsewhere.
    Status receive(const SharedPayload& payload, std::int64_t revision, const std::string& operation = "op-x",
                   bool apply = true, std::optional<std::string_view> cursor = std::nullopt,
                   std::optional<std::string_view> event = std::nullopt) {
        return apply_shared_revision(store, test_owner, payload, revision, operation, cursor, apply, event);
    }
    // The entity is not derived from the payload: a record for another fingerprint needs its own
    // entity passed as well. The default due time equals the clock's start, so a change is due at
    // once. The order of calls gives the rowid order that settling and sending rely on.
    void queue(const std::string& id, std::int64_t base, const SharedPayload& payload,
               std::int64_t due = receiving_start, const std::string& entity = item_a) {
        insert_shared_change(store, id, test_owner, entity, base, serialize_shared_payload(payload), due);
    }
    // Writes the row directly, without settling the queue. The fixed operation "op-c" lets a test
    // tell a row that was left alone from one a received revision replaced.
    void cache(std::int64_t revision, const SharedPayload& payload, const std::string& entity = item_a) {
        insert_shared_cache(store, test_owner, entity, revision, serialize_shared_payload(payload), "op-c");
    }
    // Lists ids in rowid order, of every owner. group_concat over no rows gives NULL, hence the
    // IFNULL that turns an empty queue into an empty string.
    std::string queued_ids() {
        return query_text(
            store,
            "SELECT IFNULL(group_concat(id, ','), '') FROM (SELECT id FROM shared_outbox ORDER BY rowid)");
    }
    // Reads a single row without naming an entity, so it is only meaningful while the cache holds
    // at most one. "4|X" stands for revision 4 brought by operation X.
    std::string cached() {
        return query_text(store,
                          "SELECT IFNULL((SELECT revision || '|' || operation FROM shared_cache), 'none')");
    }
    // Gives favourite, deletion time or "live", and the sorted group ids. "1,5," is a favourite
    // deleted at time 5 that is in no group. The id goes into the SQL unescaped, so it must hold
    // no quote.
    std::string item_state(const std::string& id = "a") {
        return query_text(store,
                          "SELECT favorite || ',' || IFNULL(deleted_at, 'live') || ',' || IFNULL((SELECT"
                          " group_concat(group_id) FROM (SELECT group_id FROM item_groups WHERE item_id = '" +
                              id + "' ORDER BY group_id)), '') FROM items WHERE id = '" + id + "'");
    }
};

// An operation found in the queue confirms itself and the entity's earlier rows: with A and B
// queued, A leaves B, while B clears both. An unknown operation drops the entity's whole queue if
// a row has a base below the revision, so revision 4 drops a change on base 3 and spares one on
// base 4. Settling happens even when the revision is too old for the cache: 5 against 6 empties
// the queue but leaves "6|op-c".
TEST_F(SharedReceivingTest, RevisionsSettleTheQueuedChangesOfTheirEntity) {
    struct Case {
        const char* id;
        std::vector<std::pair<const char*, std::int64_t>> queued;  // id, base
        std::optional<std::int64_t> cached_revision;
        std::int64_t revision;
        const char* operation;
        const char* left;
        const char* cache_after;
    } cases[] = {
        {"own-change-confirmed", {{"A", 3}, {"B", 4}}, 3, 4, "A", "B", "4|A"},
        {"later-own-change-confirms-older", {{"A", 3}, {"B", 4}}, 3, 5, "B", "", "5|B"},
        {"foreign-change-in-conflict", {{"A", 3}}, 3, 4, "X", "", "4|X"},
        {"foreign-change-on-the-same-base", {{"A", 4}}, 4, 4, "X", "A", "4|X"},
        {"lower-revision-still-settles", {{"A", 3}}, 6, 5, "A", "", "6|op-c"},
        {"equal-revision-replaces", {}, 6, 6, "X", "", "6|X"},
        {"first-revision", {}, std::nullopt, 1, "X", "", "1|X"},
    };
    for (const Case& c : cases) {
        exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM shared_cache");
        for (const auto& [id, base] : c.queued) queue(id, base, received_record(true));
        if (c.cached_revision) cache(*c.cached_revision, received_record());
        // Apply is off, so the outcome depends on the queue and the cache alone and no item has to
        // exist.
        Status st = receive(received_record(true), c.revision, c.operation, false);
        ASSERT_TRUE(st) << c.id << ": " << st.error().message;
        EXPECT_EQ(queued_ids(), c.left) << c.id;
        EXPECT_EQ(cached(), c.cache_after) << c.id;
    }
    // Changes of other entities and owners are not touched.
    exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM shared_cache");
    // Both rows have base 0, below the received revision 4, so they would count as stale if the
    // entity or the owner were missing from the conditions.
    queue("other-entity", 0, received_record(true, {}, false, std::string(64, 'b')), receiving_start,
          "item:" + std::string(64, 'b'));
    insert_shared_change(store, "other-owner", "someone-else", item_a, 0,
                         serialize_shared_payload(received_record()), receiving_start);
    ASSERT_TRUE(receive(received_record(true), 4, "X", false));
    EXPECT_EQ(queued_ids(), "other-entity,other-owner");
}

// The item starts as a deleted favourite, "1,5,", and the received record is live but keeps
// nothing. A rebuild alone clears the favourite and leaves the deletion, "0,5,". Only a cached
// tombstone or a dropped local change also makes the item live, and only if the revision is not
// older than the cached one.
TEST_F(SharedReceivingTest, ApplyingBringsItemsBackAfterATombstoneOrAConflict) {
    struct Case {
        const char* id;
        bool tombstone_cached;
        bool conflicting_change;
        bool apply;
        const char* after;
        // The default lies above both the tombstone cached at revision 2 and the base 1 of the
        // conflicting change. The last case lowers it to 1 to fall below the tombstone.
        std::int64_t revision = 3;
    } cases[] = {
        {"after-a-tombstone", true, false, true, "0,live,"},
        {"after-a-conflict", false, true, true, "0,live,"},
        {"neither", false, false, true, "0,5,"},
        {"not-applied", true, false, false, "1,5,"},
        // Older than the tombstone (a revision served again): the deletion stands.
        {"older-than-the-tombstone", true, false, true, "0,5,", 1},
    };
    for (const Case& c : cases) {
        exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM shared_cache; DELETE FROM items");
        insert_item(
            store,
            {.id = "a", .text = "a", .captured_at = receiving_start, .favorite = true, .deleted_at = 5});
        if (c.tombstone_cached) cache(2, received_record(false, {}, true));
        // This change is dropped because its base 1 is below revision 3 and its id is not the
        // received operation; that drop is what brings the item back.
        if (c.conflicting_change) queue("mine", 1, received_record(false, {}, true));
        ASSERT_TRUE(receive(received_record(), c.revision, "X", c.apply)) << c.id;
        EXPECT_EQ(item_state(), c.after) << c.id;
    }
}

TEST_F(SharedReceivingTest, WithoutApplyOnlyTheBookkeepingChanges) {
    insert_item(store, {.id = "a", .text = "a", .captured_at = receiving_start});
    insert_group(store, work_group_id, "工作");
    // The received group list names only the home group and the record makes the item a favourite,
    // so a rebuild would show up in this text.
    const std::string local = query_text(store, "SELECT group_concat(id) FROM groups") + item_state();
    ASSERT_TRUE(receive(SharedGroups{1, {{home_group_id, "家", 1}}}, 1, "g1", false, "7"));
    ASSERT_TRUE(receive(received_record(true, {home_group_id}), 1, "r1", false, "8", R"({"id":"e1"})"));
    EXPECT_EQ(query_text(store, "SELECT group_concat(id) FROM groups") + item_state(), local);
    // One row for the group list and one for the item: they are separate entities, each with its
    // own revision 1.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM shared_cache"), 2);
    EXPECT_EQ(*get_sync_state(store, "metadata-cursor:" + std::string(test_owner)), "8");
    EXPECT_TRUE(
        get_sync_state(store, "metadata-backfill:" + std::string(test_owner) + ":" + item_a)->has_value());
}

// The step from "120" to "95" shows that cursors compare as numbers: as text, "95" would be the
// greater. The same revision 1 is received each time, so the cursor moves even when the revision
// is not new.
TEST_F(SharedReceivingTest, CursorNeverGoesDown) {
    const std::pair<const char*, const char*> steps[] = {{"120", "120"}, {"95", "120"}, {"130", "130"}};
    for (const auto& [given, stored] : steps) {
        ASSERT_TRUE(receive(received_record(), 1, "X", false, given));
        EXPECT_EQ(*get_sync_state(store, "metadata-cursor:" + std::string(test_owner)), stored) << given;
    }
    ASSERT_TRUE(receive(received_record(), 1, "X", false));  // no cursor: unchanged
    EXPECT_EQ(*get_sync_state(store, "metadata-cursor:" + std::string(test_owner)), "130");
}

TEST_F(SharedReceivingTest, BackfillMarkerFollowsTheItemsRecords) {
    const std::string key = "metadata-backfill:" + std::string(test_owner) + ":" + item_a;
    auto marker = [&] { return get_sync_state(store, key)->value_or("<none>"); };
    ASSERT_TRUE(receive(received_record(true), 1, "X", false, std::nullopt, R"({"id":"e1","cursor":"5"})"));
    // The event is compared character for character, since it is put into the marker as received
    // and not written out again from the parsed value.
    EXPECT_EQ(marker(), R"({"event":{"id":"e1","cursor":"5"},"fingerprint":")" + fingerprint_a + R"("})");
    ASSERT_TRUE(receive(received_record(true), 2, "X", false));  // no event: left as it is
    EXPECT_EQ(marker(), R"({"event":{"id":"e1","cursor":"5"},"fingerprint":")" + fingerprint_a + R"("})");
    ASSERT_TRUE(receive(received_record(true), 3, "X", false, std::nullopt, R"({"id":"e2"})"));
    EXPECT_EQ(marker(), R"({"event":{"id":"e2"},"fingerprint":")" + fingerprint_a + R"("})");
    ASSERT_TRUE(
        receive(received_record(true, {}, true), 4, "X", false));  // a deletion removes it, event or not
    EXPECT_EQ(marker(), "<none>");
    // A group list has no fingerprint to build a marker key from, so its event is checked but not
    // stored. The deletion above already removed the item's marker, hence a count of zero.
    ASSERT_TRUE(receive(SharedGroups{}, 1, "g", false, std::nullopt, R"({"id":"e3"})"));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_state WHERE key LIKE 'metadata-backfill:%'"), 0);
}

TEST_F(SharedReceivingTest, RefusedRevisionsWriteNothing) {
    insert_item(store, {.id = "a", .text = "a", .captured_at = receiving_start});
    queue("mine", 0, received_record(true));
    // Taken after the item and the queued change are in place, so the comparison also notices a
    // refused revision that removes something.
    const std::string before = logical_dump(store);
    SharedRecord invalid = received_record();
    invalid.fingerprint = "ABC";
    struct Case {
        const char* id;
        // The revisions are received while the array is being filled, before the loop starts, so
        // the dumps in the loop show the state after all four.
        Status result;
        // Null where only the refusal matters and the wording is not checked.
        const char* message;
    } cases[] = {
        {"invalid-payload", receive(invalid, 1, "X", true, "5"), "无效的记录元数据"},
        {"event-not-an-object", receive(received_record(), 1, "X", true, "5", "[1]"),
         "The backfill event is not a JSON object"},
        {"event-not-json", receive(received_record(), 1, "X", true, "5", "{"), nullptr},
        // Two shared groups whose names differ only in case cannot both exist here: the whole
        // revision is refused, cache, queue and cursor included.
        {"names-equal-in-lower-case",
         receive(SharedGroups{1, {{work_group_id, "Work", 1}, {home_group_id, "work", 2}}}, 1, "mine", true,
                 "5"),
         nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.id;
        if (c.message) {
            EXPECT_EQ(c.result.error().message, c.message) << c.id;
        }
        EXPECT_EQ(logical_dump(store), before) << c.id;
    }
}

// Calls the rebuild directly. Item a has both a cached record and a queued change, and the queued
// one decides: it becomes a favourite in two groups, where the cache knows one. The third group id
// in the change is not in the shared list and is left out.
TEST_F(SharedReceivingTest, RebuildFollowsTheNewestQueuedChangeElseTheCache) {
    insert_item(store, {.id = "a", .text = "a", .captured_at = receiving_start, .deleted_at = 9});
    insert_item(store, {.id = "b", .text = "b", .captured_at = receiving_start, .favorite = true});
    insert_item(store, {.id = "c", .text = "c", .captured_at = receiving_start});
    insert_group(store, "group-local", "本地");
    link_group(store, "c", "group-local");
    const std::string fp_b = text_fingerprint("b");
    cache(1, SharedGroups{1, {{work_group_id, "工作", 1}, {home_group_id, "家", 2}}}, "groups");
    cache(2, received_record(false, {work_group_id}));  // a: kept by a group: back
    queue("a2", 2,
          received_record(
              true, {work_group_id, home_group_id, "group-00000000-0000-4000-8000-000000000009"}));  // newer
    cache(1, received_record(false, {}, true, fp_b), "item:" + fp_b);  // b: deleted in the shared state
    ASSERT_TRUE(rebuild_groups_from_shared(store, test_owner));
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM groups ORDER BY created_at)"),
              "工作,家");
    // The ids are put in order here because item_state lists them sorted by id, not in the order
    // of the record.
    EXPECT_EQ(item_state("a"), "1,live," + std::min(home_group_id, work_group_id) + "," +
                                   std::max(home_group_id, work_group_id));
    // The deletion time is the manual clock's current time, as the item was live before the
    // rebuild.
    EXPECT_EQ(item_state("b"), "0," + std::to_string(receiving_start) + ",");
    EXPECT_EQ(item_state("c"), "0,live,");  // its group is not in the shared list
    EXPECT_EQ(query_text(store, "SELECT name_key FROM groups WHERE id = '" + work_group_id + "'"), "工作");
}

// For one entity only the first queued change may go out, even if a later one is due earlier. x1
// is due 10 seconds after the start and blocks x2, which is due at once; y1 belongs to another
// entity and passes.
TEST_F(SharedReceivingTest, SendingTakesTheOldestDueChangeOfEachEntity) {
    const std::string item_b = "item:" + std::string(64, 'b');
    queue("x1", 0, received_record(), receiving_start + 10'000);
    queue("x2", 1, received_record(), receiving_start);
    queue("y1", 0, received_record(false, {}, false, std::string(64, 'b')), receiving_start, item_b);
    // The same entity under another owner, overdue and with a payload that is not a real record:
    // it must neither be returned for the test owner nor hold back that owner's changes.
    insert_shared_change(store, "z1", "someone-else", item_a, 0, "{}", 0);
    auto next = [&] {
        auto change = next_due_shared_change(store, test_owner);
        return *change ? (*change)->id : std::string("none");
    };
    EXPECT_EQ(next(), "y1");  // x's first change is not due, and holds x2 back
    exec_sql(store, "DELETE FROM shared_outbox WHERE id = 'y1'");
    EXPECT_EQ(next(), "none");
    // Exactly x1's due time, which already counts as due.
    clock->set(receiving_start + 10'000);
    auto due = *next_due_shared_change(store, test_owner);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due,
              (DueSharedChange{"x1", item_a, 0, serialize_shared_payload(received_record()), std::nullopt}));

    // The first envelope stays: the second call and the one for an unknown id change nothing, yet
    // both succeed.
    ASSERT_TRUE(set_shared_outbox_envelope(store, "x1", "sealed-1"));
    ASSERT_TRUE(set_shared_outbox_envelope(store, "x1", "sealed-2"));
    ASSERT_TRUE(set_shared_outbox_envelope(store, "missing", "sealed"));
    EXPECT_EQ((*next_due_shared_change(store, test_owner))->envelope, "sealed-1");

    EXPECT_TRUE(*has_shared_outbox(store, test_owner));
    EXPECT_FALSE(*has_shared_outbox(store, "nobody"));
    EXPECT_TRUE(*has_pending_item_change(store, test_owner, fingerprint_a));
    // The only change for this fingerprint was y1, deleted above.
    EXPECT_FALSE(*has_pending_item_change(store, test_owner, std::string(64, 'b')));
    EXPECT_FALSE(*has_pending_item_change(store, "nobody", fingerprint_a));
}

// A record keeps its item if it is live and is either a favourite or in at least one group that
// exists here; one known group among missing ones is enough. A queued change replaces the cached
// record entirely, in both directions.
TEST_F(SharedReceivingTest, WhatTheSharedStateKeeps) {
    insert_group(store, work_group_id, "工作");
    const std::string missing_group = "group-00000000-0000-4000-8000-000000000009";
    struct Case {
        const char* id;
        std::optional<SharedRecord> cached, queued;
        bool deleted, keeps;
    } cases[] = {
        {"nothing-known", std::nullopt, std::nullopt, false, false},
        {"favourite", received_record(true), std::nullopt, false, true},
        {"in-a-local-group", received_record(false, {missing_group, work_group_id}), std::nullopt, false,
         true},
        {"only-missing-groups", received_record(false, {missing_group}), std::nullopt, false, false},
        {"deleted-favourite", received_record(true, {work_group_id}, true), std::nullopt, true, false},
        {"queued-change-wins", received_record(true), received_record(false, {}, true), true, false},
        {"queued-change-revives", received_record(false, {}, true), received_record(true), false, true},
    };
    for (const Case& c : cases) {
        exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM shared_cache");
        if (c.cached) cache(1, *c.cached);
        if (c.queued) queue("q", 1, *c.queued);
        EXPECT_EQ(*shared_record_deleted(store, test_owner, fingerprint_a), c.deleted) << c.id;
        EXPECT_EQ(*shared_metadata_keeps_item(store, test_owner, fingerprint_a), c.keeps) << c.id;
        // The cached and queued rows belong to the test owner and must not count for another.
        EXPECT_FALSE(*shared_metadata_keeps_item(store, "nobody", fingerprint_a)) << c.id;
    }
}

// Unmatched means that a cached record keeps an item of which there is no live copy here. Item a
// is matched at first, and becomes unmatched once its local copy is deleted, although the row is
// still there.
TEST_F(SharedReceivingTest, UnmatchedRecordsAreKeptItemsMissingHere) {
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "a", .text = "a", .captured_at = receiving_start});
    const std::string fp_b = text_fingerprint("b");
    cache(1, received_record(true));
    cache(1, received_record(false, {"group-00000000-0000-4000-8000-000000000009"}, false, fp_b),
          "item:" + fp_b);
    EXPECT_FALSE(*has_unmatched_shared_records(store, test_owner));  // b's only group is not here
    exec_sql(store, "UPDATE items SET deleted_at = 1");
    EXPECT_TRUE(*has_unmatched_shared_records(store, test_owner));
    EXPECT_FALSE(*has_unmatched_shared_records(store, "nobody"));
    exec_sql(store, ("UPDATE shared_cache SET payload = '" +
                     serialize_shared_payload(received_record(false, {work_group_id}, true)) +
                     "' WHERE entity = '" + item_a + "'")
                        .c_str());
    EXPECT_FALSE(*has_unmatched_shared_records(store, test_owner));  // a tombstone keeps nothing
    // Item b was never inserted here. Moving its record from a missing group to the local work
    // group is enough to make it count.
    exec_sql(store, ("UPDATE shared_cache SET payload = '" +
                     serialize_shared_payload(received_record(false, {work_group_id}, false, fp_b)) +
                     "' WHERE entity = 'item:" + fp_b + "'")
                        .c_str());
    EXPECT_TRUE(*has_unmatched_shared_records(store, test_owner));
    // Only cached revisions count: a queued change that keeps an item missing here does not.
    exec_sql(store, "DELETE FROM shared_cache");
    queue("q", 0, received_record(true));
    EXPECT_FALSE(*has_unmatched_shared_records(store, test_owner));
}

// Groups and favourites made while sync was off were never shared; a rebuild takes them away, but
// the items must not then fall to the age purge. Ones that another device took away go as usual.
TEST_F(SharedReceivingTest, ItemsKeptWhileSyncWasOffOutliveTheRebuildThatUnkeepsThem) {
    const std::int64_t old = receiving_start - 40 * day_ms;  // past the 30-day retention
    activate_owner(store);
    for (const char* id : {"offline-grouped", "offline-favourite", "shared-grouped", "ungrouped-offline"})
        insert_item(store, {.id = id, .text = id, .captured_at = old});
    cache(1, SharedGroups{1, {{work_group_id, "工作", 1}}}, "groups");
    insert_group(store, work_group_id, "工作");
    ASSERT_TRUE(
        replace_item_groups(store, "shared-grouped", {work_group_id}));  // queued: the shared state knows

    // With no active owner, the changes below are not queued for sharing; they are only noted as
    // unshared.
    set_sync_state_row(store, "active_owner", "");  // sync off
    // The qualified name picks the function that creates a group together with its items, not the
    // helper that takes an id and a name.
    auto offline = quorvel::insert_group(store, "离线",
                                         std::vector<std::string>{"offline-grouped", "ungrouped-offline"});
    ASSERT_TRUE(offline);
    ASSERT_TRUE(update_favorite(store, "offline-favourite", true));
    // An item no longer kept loses its note at the next applied revision, so it gets no exemption
    // from the purge.
    ASSERT_TRUE(replace_item_groups(store, "ungrouped-offline", {}));  // the user took it out again

    set_sync_state_row(store, "active_owner", test_owner);  // sync on; another device ungroups one
    // This rebuild already takes away the offline group and the offline favourite and exempts both
    // items. The second revision then names the favourite itself, which must not undo its
    // exemption.
    ASSERT_TRUE(receive(received_record(false, {}, false, text_fingerprint("shared-grouped")), 5, "X", true));
    ASSERT_TRUE(
        receive(received_record(false, {}, false, text_fingerprint("offline-favourite")), 1, "Y", true));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM groups"), 1);  // the offline group is gone
    for (const char* id : {"offline-grouped", "offline-favourite", "shared-grouped", "ungrouped-offline"})
        EXPECT_EQ(item_state(id), "0,live,") << id;

    // The four items look alike by now: live, not favourites, in no group, and past retention.
    // Only the exemption tells them apart, so two remain.
    ASSERT_TRUE(purge_expired(store));
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(id, ',') FROM (SELECT id FROM items WHERE deleted_at IS NULL"
                         " ORDER BY id)"),
              "offline-favourite,offline-grouped");
}

}  // namespace
}  // namespace quorvel
