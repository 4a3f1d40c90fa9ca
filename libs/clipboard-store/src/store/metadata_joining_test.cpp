/*
 * Runs seeding, adoption and the backfill pass against a real store in a temporary directory,
 * under a clock that moves only when a test advances it. The tests write items, groups, shared
 * records and sync_state rows directly, call the function, and compare what is stored afterwards
 * as text, counts or a dump of the whole database. One fixture holds the store and the helpers
 * that read it back; a second one derives from it and adds the markers that the backfill pass
 * works on.
 */
#include <gtest/gtest.h>

#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/metadata_joining.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// Day 100 leaves room for items dated well into the past, such as 40 days back, without times
// below zero.
constexpr std::int64_t joining_start = 100 * day_ms;

SharedRecord remote_record(const std::string& text, bool favorite, std::vector<std::string> groups = {},
                           bool deleted = false) {
    return SharedRecord{1,       text_fingerprint(text),   favorite, std::move(groups),
                        deleted, deleted ? "explicit" : ""};
}

class MetadataJoiningTest : public ::testing::Test {
  protected:
    // The order of these members counts: the clock is set before the store opens, and since
    // members are destroyed in reverse, the store closes its connection before the directory goes.
    ScopedManualClock clock{joining_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
    const std::string owner = test_owner;

    // The outer result is dereferenced unchecked, so the read itself is expected to succeed; the
    // optional inside tells an absent key from a stored value.
    std::optional<std::string> state(const std::string& key) { return *get_sync_state(store, key); }
    // The argument is pasted into the SQL as it is, so a caller can add a WHERE clause after the
    // table name.
    std::int64_t count(const std::string& table) { return query_int(store, "SELECT COUNT(*) FROM " + table); }
    // Puts a shared record in place without the receiving code, so the local items and groups do
    // not react to it until the function under test runs.
    void cache(const std::string& entity, std::int64_t revision, const SharedPayload& payload,
               const std::string& scope = test_owner) {
        insert_shared_cache(store, scope, entity, revision, serialize_shared_payload(payload), "op");
    }
    // One entry per item in id order, deleted items included, as id:favorite:groups with '-' for
    // no group. A favourite "a" in no group beside a plain "b" in group G reads "a:1:- b:0:G".
    std::string kept_items() {
        return query_text(
            store,
            "SELECT IFNULL(group_concat(id || ':' || favorite || ':' || groups, ' '), '') FROM (SELECT id,"
            " favorite, IFNULL((SELECT group_concat(group_id) FROM item_groups g WHERE g.item_id = items.id),"
            " '-') AS groups FROM items ORDER BY id)");
    }
};

TEST_F(MetadataJoiningTest, SeedingQueuesTheLocalStateOnce) {
    set_sync_state_row(store, "active_owner", owner);
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "fav", .text = "fav", .captured_at = joining_start, .favorite = true});
    insert_item(store, {.id = "grouped", .text = "grouped", .captured_at = joining_start});
    link_group(store, "grouped", work_group_id);
    // The next two items must stay out: this one is neither a favourite nor in a group, and the
    // other is a favourite but deleted.
    insert_item(store, {.id = "plain", .text = "plain", .captured_at = joining_start});
    insert_item(store, {.id = "gone",
                        .text = "gone",
                        .captured_at = joining_start,
                        .favorite = true,
                        .deleted_at = joining_start});

    ASSERT_TRUE(seed_shared_metadata(store, owner));
    EXPECT_EQ(state("metadata-ready:" + owner), "seeding");
    EXPECT_EQ(state("metadata-seeded:" + owner), "1");
    auto rows = shared_outbox_rows(store);
    // One snapshot of the groups and one record each for "fav" and "grouped".
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].starts_with("groups|0|")) << rows[0];
    EXPECT_EQ(count("sync_outbox"), 2);  // the contents of both kept items

    // A second seeding does nothing, even with a new favourite.
    insert_item(store, {.id = "new", .text = "new", .captured_at = joining_start, .favorite = true});
    ASSERT_TRUE(seed_shared_metadata(store, owner));
    EXPECT_EQ(shared_outbox_rows(store).size(), 3u);
}

TEST_F(MetadataJoiningTest, SeedingWithNothingKeptAndAfterAdoption) {
    set_sync_state_row(store, "active_owner", owner);
    ASSERT_TRUE(seed_shared_metadata(store, owner));
    // The snapshot of the groups is queued even when there are none, as an empty list.
    EXPECT_EQ(shared_outbox_rows(store),
              std::vector<std::string>{"groups|0|" + std::to_string(joining_start) +
                                       R"(|{"kind":"groups","version":1,"groups":[]})"});

    // The first owner's seeded marker does not hold this one back. Its ready key is already '1'
    // and must come through the seeding unchanged.
    const std::string other = "env-0123:acct-2";
    set_sync_state_row(store, "metadata-ready:" + other, "1");
    ASSERT_TRUE(seed_shared_metadata(store, other));
    EXPECT_EQ(state("metadata-ready:" + other), "1");
    EXPECT_EQ(state("metadata-seeded:" + other), "1");
}

TEST_F(MetadataJoiningTest, AdoptionBacksUpClearsAndRebuildsOnce) {
    insert_group(store, work_group_id, "工作", 5);
    insert_item(store, {.id = "a", .text = "a", .captured_at = joining_start, .favorite = true});
    link_group(store, "a", work_group_id);
    // Deleted here, but the shared record below places it in a group, so the rebuild has to bring
    // it back to life.
    insert_item(store,
                {.id = "b", .text = "b", .captured_at = joining_start, .deleted_at = joining_start - 1});
    cache("groups", 1, SharedGroups{1, {{home_group_id, "家", 7}}});
    cache("item:" + text_fingerprint("b"), 1, remote_record("b", false, {home_group_id}));
    set_sync_state_row(store, "metadata-ready:" + owner, "seeding");

    ASSERT_TRUE(adopt_shared_metadata(store, owner));
    // The backup shows the state before anything was cleared: the local group with its creation
    // time 5, the favourite as the number 1, and the deleted "b" as well.
    const std::string backup =
        R"({"groups":[{"id":")" + work_group_id +
        R"(","name":"工作","createdAt":5}],"records":[{"id":"a","favorite":1,"groups":[")" + work_group_id +
        R"("]},{"id":"b","favorite":0,"groups":[]}]})";
    EXPECT_EQ(state("metadata-backup:" + owner), backup);
    EXPECT_EQ(state("metadata-ready:" + owner), "1");
    // "a" has no shared record and loses both its favourite flag and its group; "b" gets the group
    // its record names.
    EXPECT_EQ(kept_items(), "a:0:- b:0:" + home_group_id);
    EXPECT_EQ(query_text(store, "SELECT IFNULL(deleted_at, 'live') FROM items WHERE id = 'b'"), "live");

    // Once adopted, nothing changes; when the ready marker is gone it runs again, the first backup stays.
    exec_sql(store, "UPDATE items SET favorite = 1 WHERE id = 'a'");
    // The ready key is '1', so the call returns before clearing anything and the favourite set by
    // hand survives.
    ASSERT_TRUE(adopt_shared_metadata(store, owner));
    EXPECT_EQ(kept_items(), "a:1:- b:0:" + home_group_id);
    exec_sql(store, ("DELETE FROM sync_state WHERE key = 'metadata-ready:" + owner + "'").c_str());
    ASSERT_TRUE(adopt_shared_metadata(store, owner));
    EXPECT_EQ(kept_items(), "a:0:- b:0:" + home_group_id);
    // A backup taken by this second run would have held the shared group and no longer the local
    // one, so equal text proves that the first was not overwritten.
    EXPECT_EQ(state("metadata-backup:" + owner), backup);
}

TEST_F(MetadataJoiningTest, AdoptionAfterSeedingKeepsTheDevicesOwnState) {
    set_sync_state_row(store, "active_owner", owner);
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "a", .text = "a", .captured_at = joining_start, .favorite = true});
    insert_item(store, {.id = "b", .text = "b", .captured_at = joining_start});
    link_group(store, "b", work_group_id);
    // No shared record is cached in this test, so what adoption restores can only come from what
    // seeding has queued.
    ASSERT_TRUE(seed_shared_metadata(store, owner));
    ASSERT_TRUE(adopt_shared_metadata(store, owner));
    EXPECT_EQ(kept_items(), "a:1:- b:0:" + work_group_id);
    EXPECT_EQ(count("groups"), 1);
}

TEST_F(MetadataJoiningTest, AdoptionRollsBackWhenSharedGroupNamesClash) {
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "a", .text = "a", .captured_at = joining_start, .favorite = true});
    link_group(store, "a", work_group_id);
    // The two names differ only in case, which the rebuild refuses. It is the last step of
    // adoption, after the backup, the clearing and the ready key, so the comparison of the dumps
    // covers the undoing of all of them.
    cache("groups", 1, SharedGroups{1, {{work_group_id, "Work", 1}, {home_group_id, "work", 2}}});
    set_sync_state_row(store, "metadata-ready:" + owner, "seeding");
    const std::string before = logical_dump(store);
    EXPECT_FALSE(adopt_shared_metadata(store, owner));
    EXPECT_EQ(logical_dump(store), before);  // no backup, no ready marker, nothing cleared
}

// Adoption takes this device's favourites and groups away: the items stay ordinary items rather
// than falling to the next purge.
TEST_F(MetadataJoiningTest, ItemsKeptBeforeAdoptionOutliveThePurge) {
    // Old enough for the purge to take an ordinary item, as the loss of "plain" below shows.
    const std::int64_t old = joining_start - 40 * day_ms;
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "fav", .text = "fav", .captured_at = old, .favorite = true});
    insert_item(store, {.id = "grouped", .text = "grouped", .captured_at = old});
    link_group(store, "grouped", work_group_id);
    insert_item(store, {.id = "plain", .text = "plain", .captured_at = old});
    ASSERT_TRUE(adopt_shared_metadata(store, owner));
    // All three items look alike now; what still sets the first two apart is the exemption that
    // adoption recorded before it cleared them.
    EXPECT_EQ(kept_items(), "fav:0:- grouped:0:- plain:0:-");
    ASSERT_TRUE(purge_expired(store));
    EXPECT_EQ(query_text(
                  store,
                  "SELECT group_concat(id) FROM (SELECT id FROM items WHERE deleted_at IS NULL ORDER BY id)"),
              "fav,grouped");
    // Until the user deletes one.
    ASSERT_TRUE(soft_delete_item(store, "fav"));
    // One millisecond past the undo window, so the purge may remove the deleted item for good. The
    // query after it does not filter on deleted_at, so it shows that the row itself is gone and
    // that the exemption did not hold it.
    clock->advance(delete_undo_window_ms + 1);
    ASSERT_TRUE(purge_expired(store));
    EXPECT_EQ(query_text(store, "SELECT group_concat(id) FROM items"), "grouped");
}

class BackfillTest : public MetadataJoiningTest {
  protected:
    // Writes the two rows that belong together: the backfill marker, which holds the event and the
    // fingerprint of its content, and the event's own marker, whose removal lets the event be
    // received again.
    void marker(const std::string& scope, const std::string& text, const std::string& event_id) {
        set_sync_state_row(store, "metadata-backfill:" + scope + ":item:" + text_fingerprint(text),
                           R"({"event":{"id":")" + event_id + R"(","cursor":"9"},"fingerprint":")" +
                               text_fingerprint(text) + R"("})");
        set_sync_state_row(store, "event:" + scope + ":" + event_id, "deleted");
    }
    // A failed call is reported with its message and then counts as an empty list, so the test
    // goes on to its other checks. The message is evaluated only on failure, when there is an
    // error to read.
    std::vector<std::string> pending(const std::string& scope) {
        auto events = pending_backfill_events(store, scope);
        EXPECT_TRUE(events) << events.error().message;
        return events ? *events : std::vector<std::string>{};
    }
};

TEST_F(BackfillTest, MarkersOfItemsThatAreBackOrNoLongerKeptGo) {
    insert_group(store, work_group_id, "工作");
    insert_item(store, {.id = "back", .text = "back", .captured_at = joining_start});
    // The record is a favourite, so the shared state would keep the item; it is the live item
    // alone that ends this marker.
    cache("item:" + text_fingerprint("back"), 1, remote_record("back", true));
    marker(owner, "back", "e-back");
    cache("item:" + text_fingerprint("loose"), 1,
          remote_record("loose", false, {home_group_id}));  // its group is not here
    marker(owner, "loose", "e-loose");
    // No local item has this content and the group of its record exists here, so this is the one
    // event worth fetching.
    cache("item:" + text_fingerprint("kept"), 1, remote_record("kept", false, {work_group_id}));
    marker(owner, "kept", "e-kept");

    EXPECT_EQ(pending(owner),
              std::vector<std::string>{R"({"id":"e-kept","cursor":"9","_expectedFingerprint":")" +
                                       text_fingerprint("kept") + R"("})"});
    EXPECT_EQ(state("metadata-backfill:" + owner + ":item:" + text_fingerprint("back")), std::nullopt);
    EXPECT_EQ(state("metadata-backfill:" + owner + ":item:" + text_fingerprint("loose")), std::nullopt);
    EXPECT_TRUE(state("metadata-backfill:" + owner + ":item:" + text_fingerprint("kept")));
    EXPECT_EQ(state("event:" + owner + ":e-kept"), std::nullopt);  // received again
    // The event marker is lifted only for an event that is returned; the one of a dropped backfill
    // marker stays.
    EXPECT_EQ(state("event:" + owner + ":e-back"), "deleted");
}

TEST_F(BackfillTest, AnExpectedFingerprintTheEventCarriedIsReplaced) {
    cache("item:" + text_fingerprint("kept"), 1, remote_record("kept", true));
    set_sync_state_row(store, "metadata-backfill:" + owner + ":item:" + text_fingerprint("kept"),
                       R"({"event":{"_expectedFingerprint":"old","id":"e1","n":1.5},"fingerprint":")" +
                           text_fingerprint("kept") + R"("})");
    // The new fingerprint takes the place of "old" at the front instead of being added at the end,
    // and the other members, the fraction 1.5 among them, come through unchanged.
    EXPECT_EQ(pending(owner), std::vector<std::string>{R"({"_expectedFingerprint":")" +
                                                       text_fingerprint("kept") + R"(","id":"e1","n":1.5})"});
}

// The prefix of one scope's markers is also the start of a temporary scope's keys: neither pass
// may touch the other's markers, whatever characters the owner holds.
TEST_F(BackfillTest, EachScopeSeesOnlyItsOwnMarkers) {
    const std::string wild = "env:%_";
    const std::string temporary = wild + ":temporary:grant-1";
    const std::string look_alike = "env:a_";  // what LIKE with the wildcards would also match
    const std::string upper = "ENV:%_";       // ... and what LIKE's case folding would
    for (const std::string& scope : {wild, temporary, look_alike, upper}) {
        // Each scope gets a text of its own, and so a fingerprint of its own, with a record cached
        // under that scope. All four markers are therefore worth returning, and a scope that saw
        // another's marker could not hide it.
        cache("item:" + text_fingerprint("gone-" + scope), 1, remote_record("gone-" + scope, true), scope);
        marker(scope, "gone-" + scope, "e-" + scope);
    }
    // This key lies in the scope's range but does not end in a fingerprint. Its value is not JSON
    // either, so the call succeeds only if the key is passed over before the value is parsed.
    set_sync_state_row(store, "metadata-backfill:" + wild + ":item:not-a-fingerprint", "garbage");
    auto ids_of = [&](const std::string& scope) {
        std::string ids;
        // Cuts each event before its first comma, which leaves the opening brace and the id:
        // {"id":"e-env:%_","cursor":"9",... becomes {"id":"e-env:%_" and a semicolon.
        for (const std::string& event : pending(scope)) ids += event.substr(0, event.find(',')) + ";";
        return ids;
    };
    EXPECT_EQ(ids_of(wild), R"({"id":"e-env:%_";)");
    EXPECT_EQ(ids_of(temporary), R"({"id":"e-env:%_:temporary:grant-1";)");
    // The four markers of the scopes and the one with the malformed key: returning an event does
    // not remove its marker, and a skipped key is left alone.
    EXPECT_EQ(count("sync_state WHERE key LIKE 'metadata-backfill:%'"), 5);
    for (const std::string& scope : {look_alike, upper})
        EXPECT_EQ(state("event:" + scope + ":e-" + scope), "deleted") << scope;
}

TEST_F(BackfillTest, MarkersThatDoNotReadFailTheCallAndChangeNothing) {
    // The bad markers need a record that keeps their item. Without one, a marker that lacks its
    // event would be deleted as no longer kept before the event is looked for, and the call would
    // succeed.
    cache("item:" + text_fingerprint("kept"), 1, remote_record("kept", true));
    cache("item:" + text_fingerprint("back"), 1, remote_record("back", true));
    struct Case {
        const char* id;
        std::string value;
        // Null where only the failure counts, since the text then comes from the JSON parser.
        const char* message;
    } cases[] = {
        {"not-json", "{", nullptr},
        {"no-fingerprint", R"({"event":{"id":"e1"}})", "Missing backfill identity"},
        {"fingerprint-not-text", R"({"event":{"id":"e1"},"fingerprint":5})", "Missing backfill identity"},
        {"no-event", R"({"fingerprint":")" + text_fingerprint("kept") + R"("})", "Missing backfill event"},
        {"event-id-not-text", R"({"event":{"id":7},"fingerprint":")" + text_fingerprint("kept") + R"("})",
         "Missing backfill event"},
    };
    for (const Case& c : cases) {
        // Each case starts without the rows of the one before; the cached records above are set up
        // once and stay.
        exec_sql(store, "DELETE FROM sync_state; DELETE FROM items");
        // A marker whose item is back, deleted before the bad one is met, and back after the rollback.
        insert_item(store, {.id = "back", .text = "back", .captured_at = joining_start});
        marker(owner, "back", "e-back");
        set_sync_state_row(store, "metadata-backfill:" + owner + ":item:" + text_fingerprint("kept"),
                           c.value);
        const std::string before = logical_dump(store);
        auto events = pending_backfill_events(store, owner);
        ASSERT_FALSE(events) << c.id;
        if (c.message) {
            EXPECT_EQ(events.error().message, c.message) << c.id;
        }
        // Equal dumps mean that the marker of "back" is there again and that no event marker was
        // lifted.
        EXPECT_EQ(logical_dump(store), before) << c.id;
    }
}

// A received item keeps the id "cloud-" + event id. Once edited here, the item of a backfilled
// event holds another fingerprint under that id, so the event can never bring the content back: the
// marker goes with it, and the next pass fetches nothing.
TEST_F(BackfillTest, AnEventWhoseIdIsTakenByAnEditedItemEndsTheLoop) {
    activate_owner(store);
    auto item = new_text_item("手机上的文字", "备忘录", "notes", "phone");
    item.id = "cloud-e1";
    ASSERT_TRUE(capture_remote_item(store, item, owner, "5", "e1"));
    // The shared state keeps this content as a favourite, so it is missed as soon as no live item
    // has its fingerprint.
    ASSERT_TRUE(apply_shared_revision(store, owner, remote_record("手机上的文字", true), 1, "op",
                                      std::nullopt, true, R"({"id":"e1"})"));
    // The id stays "cloud-e1" while the text, and with it the fingerprint, changes.
    ASSERT_TRUE(edit_item_text(store, "cloud-e1", "手机上的文字", "改过的文字", "save"));

    // The original content is kept by the shared state but no longer live, so its event is
    // returned, and its event marker is lifted for the capture that follows.
    EXPECT_EQ(pending(owner).size(), 1u);
    ASSERT_TRUE(capture_remote_item(store, item, owner, "5", "e1"));  // the sync pass fetches it again
    EXPECT_TRUE(pending(owner).empty());
    // The repeated capture did not write the received text over the user's edit.
    EXPECT_EQ(query_text(store, "SELECT text FROM items WHERE id = 'cloud-e1'"), "改过的文字");
    // The event counts as received again, although it brought no item back.
    EXPECT_TRUE(state("event:" + owner + ":e1"));
}

}  // namespace
}  // namespace quorvel
