/*
 * Checks the small tables that sync keeps beside the history: the key and value state, the upload
 * queue, the recent captures and the recorded origins of captures. Each test works on a fresh
 * store in its own temporary directory, with the clock held at 1,000,000, calls the store's
 * functions and then reads the rows back, by key or with plain SQL. State keys carry their scope
 * in the text, such as "cursor:", "event:o:" or "origin:o:", so many checks prove that one owner's
 * call leaves another's rows alone. An origin lives twice, as a state row and as columns of the
 * matching item, and the later tests compare both.
 */
#include <gtest/gtest.h>

#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/capture_origins.hpp"
#include "quorvel/store/recent_captures.hpp"
#include "quorvel/store/sync_outbox.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class SyncBookkeepingTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse: the manual clock is in place
    // before the store opens, and the store is closed before its directory goes.
    ScopedManualClock clock{1'000'000};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // The star takes off the result of the read; what remains is nullopt when the key has no row,
    // which differs from a row with an empty value.
    std::optional<std::string> state(const std::string& key) { return *get_sync_state(store, key); }
};

TEST_F(SyncBookkeepingTest, KeysHoldOneValueEach) {
    EXPECT_EQ(state("devices:o"), std::nullopt);
    ASSERT_TRUE(set_sync_state(store, "devices:o", "[]"));
    ASSERT_TRUE(set_sync_state(store, "devices:o", "[1]"));
    EXPECT_EQ(state("devices:o"), "[1]");
    // The second set replaced the first value in its row instead of adding another.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_state"), 1);
}

TEST_F(SyncBookkeepingTest, CursorOnlyRisesAndRefusesTextThatIsNoInteger) {
    struct Step {
        const char* id;
        const char* cursor;
        std::optional<std::string> stored;  // after the step; nullopt: refused, stored value unchanged
    };
    // The steps share one cursor, so their order matters: each starts from what the step before
    // left. Comparison is by number, not by text: "7" sorts after "45" as text, yet 7 is below 45
    // and the stored value stays. The first value is stored as written, "+0044", and 45 then
    // replaces it because it is above 44.
    const Step steps[] = {
        {"new-owner-keeps-text", "+0044", "+0044"},
        {"merged-in-plain-form", "45", "45"},
        {"never-lowered", "7", "45"},
        {"letter", "4a", std::nullopt},
        {"sign-alone", "+", std::nullopt},
        {"empty", "", std::nullopt},
        {"too-large", "99999999999999999999", std::nullopt},
        {"too-small", "-99999999999999999999", std::nullopt},
        {"two-signs", "+-5", std::nullopt},
        {"space", " 46", std::nullopt},
        {"raised", "46", "46"},
        {"largest", "9223372036854775807", "9223372036854775807"},
    };
    std::string stored;
    for (const Step& s : steps) {
        Status st = advance_sync_cursor(store, "env:acct", s.cursor);
        if (s.stored) {
            ASSERT_TRUE(st) << s.id << ": " << st.error().message;
            stored = *s.stored;
        } else {
            ASSERT_FALSE(st) << s.id;
            EXPECT_EQ(st.error().kind, ErrorKind::invalid_input) << s.id;
        }
        // Checked after refused steps too, where it still holds the last accepted value.
        EXPECT_EQ(state("cursor:env:acct"), stored) << s.id;
    }
    // The lowest 64-bit integer is accepted as a first cursor, since this scope has none to
    // compare with.
    ASSERT_TRUE(advance_sync_cursor(store, "other", "-9223372036854775808"));
    EXPECT_EQ(state("cursor:other"), "-9223372036854775808");
}

TEST_F(SyncBookkeepingTest, OnlySkippedEventMarkersAreCleared) {
    const std::pair<const char*, bool> markers[] = {
        {"skipped:expired-window", true},
        {"skipped:automatic-limit-5MiB", true},
        {"deleted", false},
        {R"({"capturedAt":5,"device":"phone"})", false},
    };
    // The cases reuse one key; a marker that was not cleared is overwritten by the next case.
    for (const auto& [value, cleared] : markers) {
        set_sync_state_row(store, "event:o:e1", value);
        ASSERT_TRUE(clear_skipped_event(store, "o", "e1"));
        EXPECT_EQ(state("event:o:e1").has_value(), !cleared) << value;
    }
    set_sync_state_row(store, "event:o:e1", "skipped:x");
    // Success does not mean that a row was removed: both calls find nothing to clear and still
    // succeed.
    ASSERT_TRUE(clear_skipped_event(store, "o2", "e1"));  // another owner's event
    ASSERT_TRUE(clear_skipped_event(store, "o", "missing"));
    EXPECT_EQ(state("event:o:e1"), "skipped:x");
}

TEST_F(SyncBookkeepingTest, UploadQueueIsPerOwnerOldestFirstWithOneEnvelope) {
    EXPECT_EQ(*next_sync_outbox(store, "a"), std::nullopt);
    // The lowest id, u1, belongs to b, so a lookup that went by id and forgot the owner would show
    // up here.
    exec_sql(store,
             "INSERT INTO sync_outbox (id, owner, payload) VALUES ('u2', 'a', 'p2'), ('u1', 'b', 'p1'),"
             " ('u3', 'a', 'p3')");
    EXPECT_EQ(*next_sync_outbox(store, "a"), (QueuedUpload{"u2", "p2", std::nullopt}));
    ASSERT_TRUE(set_sync_outbox_envelope(store, "u2", "first"));
    // The first envelope stays: setting another one succeeds but changes nothing, as the read
    // below shows.
    ASSERT_TRUE(set_sync_outbox_envelope(store, "u2", "second"));
    ASSERT_TRUE(set_sync_outbox_envelope(store, "missing", "x"));
    EXPECT_EQ(*next_sync_outbox(store, "a"), (QueuedUpload{"u2", "p2", "first"}));

    ASSERT_TRUE(delete_sync_outbox(store, "b", "u2"));  // another owner's id: nothing
    // Reading does not take an upload off the queue; u2 comes first until its own owner deletes
    // it.
    EXPECT_EQ((*next_sync_outbox(store, "a"))->id, "u2");
    ASSERT_TRUE(delete_sync_outbox(store, "a", "u2"));
    EXPECT_EQ((*next_sync_outbox(store, "a"))->id, "u3");
    EXPECT_EQ((*next_sync_outbox(store, "b"))->id, "u1");
    ASSERT_TRUE(delete_sync_outbox(store, "a", "missing"));
}

TEST_F(SyncBookkeepingTest, RecentCaptureWindowAndOriginCursor) {
    // Must equal the fixture's clock, from which the window is measured.
    const std::int64_t now = 1'000'000;
    // The window includes both of its ends, from now minus its length up to now; one millisecond
    // outside on either side is not recent.
    struct Case {
        const char* id;
        std::int64_t last_seen;
        const char* owner;
        bool recent;
    } cases[] = {
        {"at-now", now, "o", true},
        {"window-start", now - recent_capture_window_ms, "o", true},
        {"just-before", now - recent_capture_window_ms - 1, "o", false},
        {"in-the-future", now + 1, "o", false},
        {"other-owner", now, "p", false},
    };
    for (const Case& c : cases) {
        exec_sql(store, "DELETE FROM capture_recent");
        exec_sql(store, ("INSERT INTO capture_recent VALUES ('" + std::string(c.owner) + "', 'fp', " +
                         std::to_string(c.last_seen) + ", NULL)")
                            .c_str());
        EXPECT_EQ(*was_recently_captured(store, "o", "fp"), c.recent) << c.id;
    }

    // The last case left a row of owner p; it becomes o's, with an old time that the touch must
    // raise to the clock's.
    exec_sql(store, "UPDATE capture_recent SET owner = 'o', last_seen = 1");
    ASSERT_TRUE(touch_capture_recent(store, "o", "fp"));
    ASSERT_TRUE(touch_capture_recent(store, "o", "other"));  // no row: none made
    EXPECT_EQ(query_text(store, "SELECT group_concat(fingerprint || '@' || last_seen) FROM capture_recent"),
              "fp@1000000");

    // Moves the opposite way to the sync cursor: 5 fills the empty column, 9 is higher and leaves
    // 5, and 3 lowers it.
    const std::pair<std::int64_t, const char*> lowering[] = {{5, "5"}, {9, "5"}, {3, "3"}};
    for (const auto& [cursor, stored] : lowering) {
        ASSERT_TRUE(lower_origin_cursor(store, "o", "fp", cursor));
        EXPECT_EQ(query_text(store, "SELECT origin_cursor FROM capture_recent"), stored) << cursor;
    }
    ASSERT_TRUE(lower_origin_cursor(store, "o", "missing", 1));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM capture_recent"), 1);
}

class CaptureOriginsTest : public SyncBookkeepingTest {
  protected:
    // Origins find their item by this fingerprint, so the tests insert items with exactly this
    // text.
    const std::string fp = text_fingerprint("来自手机的文本");

    // Source and fingerprint are fixed, so two origins differ only by time and device, the two
    // values that decide which one is kept.
    CaptureOrigin origin(std::int64_t at, const std::string& device_id) {
        return CaptureOrigin{1, fp, at, device_id, "手机 " + device_id, "备忘录", "notes"};
    }
    // Reads without a filter, so it suits tests with a single item.
    std::string item_origin() {
        return query_text(
            store, "SELECT source || '|' || source_id || '|' || device || '|' || created_at FROM items");
    }
    std::string stored() { return state("origin:o:" + fp).value_or("<none>"); }
};

TEST_F(CaptureOriginsTest, OnlyAStrictlyEarlierOriginReplacesTheStoredOne) {
    insert_item(store, {.id = "x", .text = "来自手机的文本", .captured_at = 500});
    ASSERT_TRUE(record_capture_origin(store, "o", origin(100, "a")));
    EXPECT_EQ(stored(), serialize_capture_origin(origin(100, "a")));
    EXPECT_EQ(item_origin(), "备忘录|notes|手机 a|100");

    // Each case starts from the origin the one before kept. Time decides first and the smaller
    // device id breaks a tie: (100, "0") replaces (100, "a"), (101, "0") does not, and (99, "z")
    // wins despite its larger id.
    struct Case {
        const char* id;
        CaptureOrigin given;
        CaptureOrigin kept;
    } cases[] = {
        {"same-time-larger-device", origin(100, "b"), origin(100, "a")},
        {"equally-early", origin(100, "a"), origin(100, "a")},
        {"later", origin(101, "0"), origin(100, "a")},
        {"same-time-smaller-device", origin(100, "0"), origin(100, "0")},
        {"earlier", origin(99, "z"), origin(99, "z")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(record_capture_origin(store, "o", c.given)) << c.id;
        EXPECT_EQ(stored(), serialize_capture_origin(c.kept)) << c.id;
        EXPECT_EQ(item_origin(), "备忘录|notes|" + c.kept.device + "|" + std::to_string(c.kept.captured_at))
            << c.id;
    }
    // Another account scope keeps its own origin.
    ASSERT_TRUE(record_capture_origin(store, "p", origin(200, "q")));
    EXPECT_EQ(stored(), serialize_capture_origin(origin(99, "z")));
}

TEST_F(CaptureOriginsTest, AnItemCreatedEarlierKeepsItsOwnOrigin) {
    // Created at 50, before the origin at 100, so recording that origin stores it but leaves the
    // item's columns alone.
    insert_item(store, {.id = "x", .text = "来自手机的文本", .captured_at = 50, .deleted_at = 60});
    ASSERT_TRUE(record_capture_origin(store, "o", origin(100, "a")));
    EXPECT_EQ(item_origin(), "记事本|notepad.exe|desk|50");
    ASSERT_TRUE(apply_recorded_origin(store, "o", fp));
    EXPECT_EQ(item_origin(), "记事本|notepad.exe|desk|50");
    // A deleted item with a later creation takes it.
    exec_sql(store, "UPDATE items SET created_at = 100");
    // Creation and origin are both at 100 now: an equal time is enough for the item to take the
    // recorded origin.
    ASSERT_TRUE(apply_recorded_origin(store, "o", fp));
    EXPECT_EQ(item_origin(), "备忘录|notes|手机 a|100");
}

TEST_F(CaptureOriginsTest, AnOriginThatCameFirstReachesItsItemLater) {
    ASSERT_TRUE(record_capture_origin(store, "o", origin(100, "a")));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items"), 0);
    // With neither an origin nor an item for the fingerprint, applying is a success that does
    // nothing.
    ASSERT_TRUE(apply_recorded_origin(store, "o", text_fingerprint("nothing stored")));

    auto item = new_text_item("来自手机的文本", "备忘录", "notes", "phone");
    item.id = "cloud-e1";
    ASSERT_TRUE(capture_remote_item(store, item, "o", "7", "e1"));
    ASSERT_TRUE(apply_recorded_origin(store, "o", fp));
    EXPECT_EQ(item_origin(), "备忘录|notes|手机 a|100");
    EXPECT_EQ(stored(), serialize_capture_origin(origin(100, "a")));  // the origin stays stored
}

TEST_F(CaptureOriginsTest, AStoredOriginThatDoesNotReadChangesNothing) {
    insert_item(store, {.id = "x", .text = "来自手机的文本", .captured_at = 500});
    // Valid JSON, but without the fields an origin needs; the error names the missing fingerprint.
    set_sync_state_row(store, "origin:o:" + fp, R"({"version":1})");
    const std::string before = logical_dump(store);
    // An origin at 1 is earlier than the item's 500, so only the unreadable stored row keeps it
    // from being applied.
    Status recorded = record_capture_origin(store, "o", origin(1, "a"));
    ASSERT_FALSE(recorded);
    EXPECT_NE(recorded.error().message.find("fingerprint"), std::string::npos) << recorded.error().message;
    EXPECT_FALSE(apply_recorded_origin(store, "o", fp));
    // Comparing whole dumps shows that neither failed call left a partial change in the state row
    // or the item.
    EXPECT_EQ(logical_dump(store), before);
}

}  // namespace
}  // namespace quorvel
