#include <gtest/gtest.h>

#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class CaptureTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{5'000'000};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    ClipboardItem text_item(const std::string& text, FormatMap formats = {}) {
        return with_rich_formats(new_text_item(text, "记事本", "notepad.exe", "desk"), std::move(formats));
    }
    std::int64_t count(const std::string& table) { return query_int(store, "SELECT COUNT(*) FROM " + table); }
    std::string sync(const std::string& key) {
        return query_text(
            store, "SELECT IFNULL((SELECT value FROM sync_state WHERE key = '" + key + "'), '<none>')");
    }
};

TEST_F(CaptureTest, SameContentMergesIntoOneRow) {
    auto first =
        text_item("hello", {{"HTML Format", to_bytes("<b>1</b>")}, {"Rich Text Format", to_bytes("{}")}});
    ASSERT_TRUE(capture_local_item(store, first));
    ASSERT_TRUE(update_favorite(store, find_item_by_fingerprint(store, first.fingerprint).value(), true));
    insert_group(store, "group-1", "g");
    link_group(store, first.id, "group-1");

    clock->advance(60'000);
    auto second = text_item("hello", {{"HTML Format", to_bytes("<i>2</i>")}});
    ASSERT_TRUE(capture_local_item(store, second));
    EXPECT_EQ(count("items"), 1);
    auto stored = load_item(store, first.id);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->captured_at, second.captured_at);
    EXPECT_EQ(stored->created_at, first.created_at);
    EXPECT_TRUE(stored->favorite);
    EXPECT_EQ(stored->rich_formats, std::vector<std::string>{"HTML Format"});  // replaced, not merged
    EXPECT_EQ(load_item_formats(store, first.id)->at("HTML Format"), to_bytes("<i>2</i>"));
    EXPECT_EQ(count("item_groups"), 1);

    // An older copy never moves the item back in time; a tombstone comes back with its marks.
    ASSERT_TRUE(soft_delete_item(store, first.id));
    auto older = text_item("hello");
    older.captured_at = 1;
    ASSERT_TRUE(capture_local_item(store, older));
    stored = load_item(store, first.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->captured_at, second.captured_at);
    EXPECT_TRUE(stored->favorite);
    EXPECT_EQ(find_item_by_fingerprint(store, older.fingerprint), first.id);
    EXPECT_EQ(find_item_by_fingerprint(store, std::string(64, '0')).error().message,
              "Query returned no rows");
}

TEST_F(CaptureTest, ImageCaptureStoresItsAsset) {
    CapturedImage image{std::string(64, 'c'), to_bytes("PNGDATA"), to_bytes("THUMB"), ImageInfo{4, 3, 7}};
    auto item = new_image_item(image, "画图", "mspaint.exe", "desk");
    ASSERT_TRUE(capture_local_item(store, item));
    EXPECT_EQ(load_image_asset(store, item.id, false), to_bytes("PNGDATA"));
    EXPECT_EQ(load_image_asset(store, item.id, true), to_bytes("THUMB"));
    EXPECT_EQ(load_item(store, item.id)->image, (ImageInfo{4, 3, 7}));
}

TEST_F(CaptureTest, LocalUploadsAreQueuedOnlyWhileSyncIsOnAndNotForRecentContent) {
    auto item = text_item("queued?", {{"HTML Format", to_bytes("ab")}});
    ASSERT_TRUE(capture_local_item(store, item));  // sync off
    EXPECT_EQ(count("sync_outbox"), 0);
    EXPECT_EQ(query_text(store, "SELECT owner FROM capture_recent"), "");

    activate_owner(store, test_owner, false);
    auto again = text_item("queued?", {{"HTML Format", to_bytes("ab")}});
    again.source = "other app";                     // the stored row's origin goes into the upload
    ASSERT_TRUE(capture_local_item(store, again));  // first sighting for this account
    ASSERT_EQ(count("sync_outbox"), 1);
    auto payload = parse_capture_payload(query_text(store, "SELECT payload FROM sync_outbox"));
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->history_only);
    EXPECT_EQ(payload->item.id, again.id);  // the captured item's own id
    EXPECT_EQ(payload->item.source, "记事本");
    EXPECT_EQ(payload->formats.at("HTML Format"), "YWI=");
    EXPECT_EQ(query_text(store, "SELECT owner FROM sync_outbox"), test_owner);

    clock->advance(10'000);
    ASSERT_TRUE(capture_local_item(store, item));  // seen exactly 10,000 ms ago: still recent
    EXPECT_EQ(count("sync_outbox"), 1);
    clock->advance(10'001);
    ASSERT_TRUE(capture_local_item(store, item));
    EXPECT_EQ(count("sync_outbox"), 2);
}

TEST_F(CaptureTest, RecentRowsKeepTheSmallerCursorAndAgeOut) {
    auto item = text_item("cursor");
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "40", "e1"));
    clock->advance(5'000);
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "30", "e2"));
    EXPECT_EQ(query_int(store, "SELECT origin_cursor FROM capture_recent"), 30);
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "not-a-number", "e3"));
    EXPECT_EQ(query_int(store, "SELECT origin_cursor FROM capture_recent"), 30);

    activate_owner(store);
    clock->advance(10'001);
    ASSERT_TRUE(capture_local_item(store, item));
    EXPECT_EQ(query_text(store, "SELECT IFNULL(origin_cursor, 'null') FROM capture_recent WHERE owner = '" +
                                    std::string(test_owner) + "'"),
              "null");

    clock->advance(86'400'001);
    ASSERT_TRUE(capture_local_item(store, text_item("other")));
    EXPECT_EQ(count("capture_recent"), 1);  // only the fresh one is left
}

TEST_F(CaptureTest, RemoteCapturesRecordEventsAndNeverLowerTheCursor) {
    auto item = text_item("from phone");
    item.id = "cloud-e1";
    item.device = "Pixel";
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "42", "e1"));
    EXPECT_EQ(sync("event:" + std::string(test_owner) + ":e1"),
              R"({"capturedAt":)" + std::to_string(item.captured_at) + R"(,"device":"Pixel"})");
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "42");
    EXPECT_EQ(count("sync_outbox"), 0);  // received items are never uploaded again

    // The same event again: only the cursor may move, even when the item differs.
    auto changed = text_item("something else");
    ASSERT_TRUE(capture_remote_item(store, changed, test_owner, "7", "e1"));
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "42");
    ASSERT_TRUE(capture_remote_item(store, changed, test_owner, "43", "e1"));
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "43");
    EXPECT_EQ(count("items"), 1);
}

TEST_F(CaptureTest, RemoteCaptureOfSharedDeletedContentIsNotStored) {
    auto item = text_item("deleted elsewhere");
    SharedRecord tombstone;
    tombstone.fingerprint = item.fingerprint;
    tombstone.deleted = true;
    tombstone.reason = "explicit";
    exec_sql(store, ("INSERT INTO shared_cache VALUES ('" + std::string(test_owner) + "', 'item:" +
                     item.fingerprint + "', 1, '" + serialize_shared_payload(tombstone) + "', 'op')")
                        .c_str());
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "9", "e9"));
    EXPECT_EQ(count("items"), 0);
    EXPECT_EQ(sync("event:" + std::string(test_owner) + ":e9"), "deleted");
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "9");
}

TEST_F(CaptureTest, RemoteCaptureTakesTheSharedFavouriteAndGroups) {
    auto item = text_item("kept elsewhere");
    insert_group(store, "group-1", "g");
    SharedRecord kept;
    kept.fingerprint = item.fingerprint;
    kept.favorite = true;
    kept.group_ids = {"group-1"};
    exec_sql(store, ("INSERT INTO shared_cache VALUES ('" + std::string(test_owner) +
                     "', 'item:" + item.fingerprint + "', 1, '" + serialize_shared_payload(kept) + "', 'op')")
                        .c_str());
    ASSERT_TRUE(capture_remote_item(store, item, test_owner, "1", std::nullopt));
    EXPECT_EQ(query_int(store, "SELECT favorite FROM items"), 1);
    EXPECT_EQ(count("item_groups"), 1);
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "1");
}

TEST_F(CaptureTest, LocalCaptureWithdrawsAPendingSharedDeletion) {
    activate_owner(store);
    auto item = text_item("back again");
    ASSERT_TRUE(capture_local_item(store, item));
    ASSERT_TRUE(soft_delete_item(store, item.id));  // its record is due in 10 s
    ASSERT_EQ(shared_outbox_rows(store).size(), 1u);
    clock->advance(1'000);
    ASSERT_TRUE(capture_local_item(store, text_item("back again")));
    EXPECT_TRUE(shared_outbox_rows(store).empty());  // withdrawn, nothing new queued

    // Once the deletion is due (it may have been sent), the revival is announced instead.
    ASSERT_TRUE(soft_delete_item(store, item.id));
    clock->advance(10'001);
    ASSERT_TRUE(capture_local_item(store, text_item("back again")));
    auto rows = shared_outbox_rows(store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find(R"("deleted":true)"), std::string::npos);
    EXPECT_NE(rows[1].find(R"("deleted":false)"), std::string::npos);
    EXPECT_TRUE(rows[1].starts_with("item:" + item.fingerprint + "|1|")) << rows[1];
}

// A received item keeps the id "cloud-" + event id; edited here, its fingerprint changes while the
// id stays. Fetching the same event again (its marker was removed to fetch it anew) must neither
// fail, which would stall sync for good, nor overwrite the edited item.
TEST_F(CaptureTest, RefetchedEventOfAnItemEditedHereIsTakenAsHandled) {
    auto received = text_item("original text");
    received.id = "cloud-e5";
    ASSERT_TRUE(capture_remote_item(store, received, test_owner, "5", "e5"));
    auto edited = text_fingerprint("edited text");
    exec_sql(store, ("UPDATE items SET text = 'edited text', fingerprint = '" + edited + "'").c_str());
    exec_sql(store, "DELETE FROM sync_state");
    std::string before = logical_dump(store);

    ASSERT_TRUE(capture_remote_item(store, received, test_owner, "6", "e5"));
    EXPECT_EQ(query_text(store, "SELECT text FROM items WHERE id = 'cloud-e5'"), "edited text");
    EXPECT_EQ(count("items"), 1);
    EXPECT_NE(sync("event:" + std::string(test_owner) + ":e5"), "<none>");
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "6");
    EXPECT_NE(logical_dump(store), before);

    // Without an event id the cursor still moves on.
    ASSERT_TRUE(capture_remote_item(store, received, test_owner, "8", std::nullopt));
    EXPECT_EQ(sync("cursor:" + std::string(test_owner)), "8");
    EXPECT_EQ(query_text(store, "SELECT text FROM items"), "edited text");
}

// A format name that is not UTF-8 would make every history page holding its item unreadable.
TEST_F(CaptureTest, AFormatNameThatIsNotUtf8IsRefusedWhereItEnters) {
    std::string before = logical_dump(store);
    auto item = text_item("named", {{"HTML Format", to_bytes("<b>")}, {"caf\xe9", to_bytes("x")}});
    const Error refused{"Clipboard format name is not valid UTF-8", ErrorKind::invalid_input};
    EXPECT_EQ(capture_local_item(store, item).error(), refused);
    EXPECT_EQ(capture_remote_item(store, item, test_owner, "1", "e1").error(), refused);
    EXPECT_EQ(logical_dump(store), before);

    ASSERT_TRUE(capture_local_item(store, text_item("named", {{"富文本格式", to_bytes("x")}})));
    HistoryQuery all;
    auto page = search_history(store, all);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->items.at(0).rich_formats, std::vector<std::string>{"富文本格式"});
}

// A capture that fails at any step leaves nothing behind: before it writes anything, or at its
// very last statement, after the item, its formats and the recent-capture row are written. A
// temporary trigger that aborts stands in for a statement that fails there.
TEST_F(CaptureTest, AFailingStepLeavesNothingBehind) {
    activate_owner(store);
    auto item = text_item("doomed", {{"HTML Format", to_bytes("<b>doomed</b>")}});
    struct Case {
        const char* id;
        std::string setup;
        bool remote;
        const char* error_has;
    } cases[] = {
        // An unreadable queued payload fails the shared-metadata look-up before any write.
        {"first-read-local",
         "INSERT INTO shared_outbox VALUES ('x', '" + std::string(test_owner) +
             "', 'item:" + item.fingerprint + "', 0, 'not json', NULL, 0)",
         false, ""},
        {"first-read-remote",
         "INSERT INTO shared_outbox VALUES ('x', '" + std::string(test_owner) +
             "', 'item:" + item.fingerprint + "', 0, 'not json', NULL, 0)",
         true, ""},
        // The upload is the last write of a local capture, the cursor that of a remote one.
        {"upload-local",
         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END",
         false, "refused"},
        {"cursor-remote",
         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_state WHEN new.key LIKE 'cursor:%'"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END",
         true, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        exec_sql(store, "DELETE FROM shared_outbox; DROP TRIGGER IF EXISTS temp.refuse");
        exec_sql(store, c.setup.c_str());
        std::string before = logical_dump(store);
        Status st = c.remote ? capture_remote_item(store, item, test_owner, "3", "e3")
                             : capture_local_item(store, item);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message.find(c.error_has), std::string::npos) << st.error().message;
        EXPECT_EQ(logical_dump(store), before);
    }
    exec_sql(store, "DROP TRIGGER temp.refuse");
    EXPECT_TRUE(capture_local_item(store, item));
}

}  // namespace
}  // namespace quorvel
