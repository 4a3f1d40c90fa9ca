/*
 * Exercises the recognition queue against a temporary store and a manually set clock. Images are
 * inserted directly, then the tests ask for candidates, book retries or save recognised texts, and
 * look at the resulting rows, search hits and later candidates. Time moves when a test sets the
 * clock, so retry delays are checked to the millisecond. The last test looks at the query plan
 * instead of the results.
 */
#include "quorvel/store/ocr_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// The clock's starting point; capture times and retry times in the tests are expressed relative to
// it.
constexpr std::int64_t ocr_start = 1'700'000'000'000;

class OcrQueueTest : public ::testing::Test {
  protected:
    // Declared before the store, so the manual time is already in force when the store is opened
    // and stays so until it is destroyed.
    ScopedManualClock clock{ocr_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // Without an asset the item has no item_assets row, which is where the candidate query starts.
    void add_image(const std::string& id, std::int64_t captured_at,
                   std::optional<std::int64_t> deleted_at = {}, bool with_asset = true) {
        insert_item(store, {.id = id,
                            .text = "图片 · 2 × 2",
                            .kind = "image",
                            .captured_at = captured_at,
                            .deleted_at = deleted_at});
        if (with_asset) insert_asset(store, id, 2, 2, as_bytes("png"), as_bytes("thumb"));
    }
    // A failed query is recorded as a test failure and yields an empty list, so the calling test
    // can carry on.
    std::vector<std::string> candidates() {
        auto ids = next_ocr_candidates(store);
        EXPECT_TRUE(ids) << ids.error().message;
        return ids.value_or(std::vector<std::string>{});
    }
    // Looks through one call's result, which is capped, so it says something about pending images
    // just while fewer than the cap are waiting.
    bool offered(const std::string& id) {
        auto ids = candidates();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Gives engine/attempts/delay, with the next attempt counted from ocr_start, or 'none' if
    // nothing is booked: a first failure at ocr_start reads 2/1/60000.
    std::string retry_row(const std::string& id) {
        return query_text(
            store, "SELECT COALESCE((SELECT engine_version || '/' || attempts || '/' || (next_attempt - " +
                       std::to_string(ocr_start) + ") FROM ocr_retries WHERE item_id = '" + id +
                       "'), 'none')");
    }
    std::string text_of(const std::string& id) {
        return query_text(store, "SELECT text FROM items WHERE id = '" + id + "'");
    }
    // Returns ids in the order search_history lists them.
    std::vector<std::string> found_by(const std::string& text) {
        HistoryQuery q;
        q.text = text;
        auto page = search_history(store, q);
        EXPECT_TRUE(page) << page.error().message;
        std::vector<std::string> ids;
        if (page) {
            for (const auto& item : page->items) ids.push_back(item.id);
        }
        return ids;
    }
    // Version 2 is the one the queue treats as current in these tests; passing 1 makes an outdated
    // text.
    static OcrText recognised(std::string text, std::uint32_t version = 2) {
        return {version, std::move(text), "zh-Hans-CN", ocr_start};
    }
};

TEST_F(OcrQueueTest, TheEightNewestPendingImagesComeFirst) {
    // Twelve pending images, two pairs captured in the same millisecond.
    for (int n = 0; n < 12; ++n) add_image("img-" + std::to_string(10 + n), ocr_start - 1000 * (n / 2));
    // Times fall by a second for every pair, so img-10 and img-11 share the newest one, and within
    // a pair the larger id comes first. The limit of eight cuts after img-16.
    auto first = candidates();
    EXPECT_EQ(first, (std::vector<std::string>{"img-11", "img-10", "img-13", "img-12", "img-15", "img-14",
                                               "img-17", "img-16"}));
    for (const auto& id : first) ASSERT_TRUE(save_ocr(store, id, recognised("文字")));
    // Saved images drop out, which makes room for the four that the limit had held back.
    EXPECT_EQ(candidates(), (std::vector<std::string>{"img-19", "img-18", "img-21", "img-20"}));
}

TEST_F(OcrQueueTest, OnlyLiveImagesWithImageDataLackingACurrentTextAreOffered) {
    add_image("pending", ocr_start);
    add_image("no-asset", ocr_start, {}, false);
    add_image("deleted", ocr_start, ocr_start);
    insert_item(store, {.id = "text", .text = "文本", .captured_at = ocr_start});
    add_image("done", ocr_start);
    insert_ocr(store, "done", "当前版本", 2);
    add_image("old-engine", ocr_start);
    insert_ocr(store, "old-engine", "旧版本", 1);
    add_image("no-version", ocr_start);
    // A text with no version row counts as version 0, which differs from the current one, so the
    // image is offered again.
    insert_ocr(store, "no-version", "没有版本", std::nullopt);
    add_image("retry-other-engine", ocr_start);
    // Three attempts and the largest possible due time would block the image, but the booking
    // belongs to engine version 1 and the query looks at those of the current version alone.
    exec_sql(store, "INSERT INTO ocr_retries VALUES ('retry-other-engine', 1, 3, 9223372036854775807)");

    auto ids = candidates();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"no-version", "old-engine", "pending", "retry-other-engine"}));
}

TEST_F(OcrQueueTest, FailedRecognitionsAreRetriedAfterAMinuteThenFiveAndNotAfterTheThird) {
    add_image("a", ocr_start);
    add_image("old", ocr_start);
    exec_sql(store, "INSERT INTO ocr_retries VALUES ('old', 1, 2, 0)");
    // Each step books a failure at the due time of the one before. The first waits 60000 ms; the
    // second, at 60000, adds 300000 and is due at 360000; the third is due at 660000 but has used
    // up the allowed attempts.
    struct Step {
        std::int64_t at;  // ms after ocr_start
        const char* row;  // engine/attempts/next attempt after ocr_start
        bool offered_before_due, offered_when_due;
    } steps[] = {
        {0, "2/1/60000", false, true},
        {60'000, "2/2/360000", false, true},
        {360'000, "2/3/660000", false, false},
    };
    for (const auto& s : steps) {
        clock->set(ocr_start + s.at);
        ASSERT_TRUE(schedule_ocr_retry(store, "a"));
        EXPECT_EQ(retry_row("a"), s.row) << s.at;
        // Takes the number after the last slash of the expected row as the due time, so 2/1/60000
        // gives ocr_start + 60000.
        std::int64_t due =
            ocr_start + std::stoll(std::string(s.row).substr(std::string(s.row).rfind('/') + 1));
        // A retry is due from the exact millisecond of next_attempt, so one before it must still
        // be refused.
        clock->set(due - 1);
        EXPECT_EQ(offered("a"), s.offered_before_due) << s.at;
        clock->set(due);
        EXPECT_EQ(offered("a"), s.offered_when_due) << s.at;
    }
    // 100 minutes is far beyond the last due time, so it is the attempt limit that holds the image
    // back and not the clock.
    clock->set(ocr_start + 100 * 60'000);
    EXPECT_FALSE(offered("a"));

    // A schedule of another engine version starts again from the first attempt.
    clock->set(ocr_start);
    // The row held two attempts under version 1; had they been counted on, this would read
    // 2/3/300000.
    ASSERT_TRUE(schedule_ocr_retry(store, "old"));
    EXPECT_EQ(retry_row("old"), "2/1/60000");

    // An item that is not live is no failure and books nothing.
    add_image("gone", ocr_start, ocr_start);
    // The insert selects from live items, so a deleted or unknown id supplies no row and the
    // statement still succeeds.
    for (const char* id : {"gone", "missing"}) {
        EXPECT_TRUE(schedule_ocr_retry(store, id)) << id;
        EXPECT_EQ(retry_row(id), "none") << id;
    }
}

TEST_F(OcrQueueTest, SavingATextGivesTheImageItsTitleAndMakesItSearchable) {
    add_image("a", ocr_start);
    add_image("b", ocr_start);
    ASSERT_TRUE(schedule_ocr_retry(store, "a"));
    ASSERT_TRUE(save_ocr(store, "a", recognised(" foo \n  bar ")));
    // The title has its white space trimmed and collapsed, while the stored text keeps it, as the
    // comparison with load_ocr_text shows.
    EXPECT_EQ(text_of("a"), "foo bar");
    // Saving clears the booked retry in the same transaction.
    EXPECT_EQ(retry_row("a"), "none");
    EXPECT_EQ(found_by("bar"), std::vector<std::string>{"a"});
    EXPECT_FALSE(offered("a"));
    EXPECT_EQ(load_ocr_text(store, "a").value(), recognised(" foo \n  bar "));

    // Saved again: one row with the latest values. A word beyond the title's 60 characters is
    // found through the recognised text alone.
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "字";
    long_text += " zqxwvj";
    ASSERT_TRUE(save_ocr(store, "a", {2, long_text, "en-US", ocr_start + 5}));
    // The character takes three bytes in UTF-8, so 60 characters are 180 bytes.
    EXPECT_EQ(text_of("a"), long_text.substr(0, 60 * 3));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM item_ocr"), 1);
    EXPECT_EQ(load_ocr_text(store, "a").value(), (OcrText{2, long_text, "en-US", ocr_start + 5}));
    EXPECT_EQ(found_by("zqxwvj"), std::vector<std::string>{"a"});
    // Neither the new title nor the new text contains the old word, so the search index must have
    // dropped it on the update.
    EXPECT_TRUE(found_by("bar").empty());

    // A text of another version is stored with it, and the image stays pending; white space only
    // keeps the caption.
    ASSERT_TRUE(save_ocr(store, "b", recognised(" \t\u3000\n", 1)));
    // The title comes out empty for blanks, tabs and the ideographic space alike, and save_ocr
    // then leaves the item's text alone.
    EXPECT_EQ(text_of("b"), "图片 · 2 × 2");
    EXPECT_EQ(query_int(store, "SELECT engine_version FROM ocr_versions WHERE item_id = 'b'"), 1);
    EXPECT_TRUE(offered("b"));
}

TEST_F(OcrQueueTest, OnlyALiveImageTakesARecognisedText) {
    add_image("deleted", ocr_start, ocr_start);
    insert_item(store, {.id = "text", .text = "文本", .captured_at = ocr_start});
    // A retry row for the deleted image lets the dump show that a refused save doesn't clear
    // bookings either.
    exec_sql(store, "INSERT INTO ocr_retries VALUES ('deleted', 2, 1, 0)");
    const std::string before = logical_dump(store);
    for (const char* id : {"deleted", "text", "missing"}) {
        EXPECT_EQ(save_ocr(store, id, recognised("文字")).error(),
                  (Error{"图片已不存在", ErrorKind::not_found}))
            << id;
    }
    EXPECT_EQ(logical_dump(store), before);
}

// Once the queue has caught up, the question must not cost a walk through every item.
TEST_F(OcrQueueTest, CandidatesAreFoundFromTheImagesWithoutScanningItems) {
    std::vector<std::string> statements;
    // The profile event passes the finished statement as its third argument, and the callback
    // stores its SQL. That way the plan below is made for the text the queue really runs, not for
    // a copy kept in the test.
    sqlite3_trace_v2(
        store.connection(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* p, void*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
            return 0;
        },
        &statements);
    ASSERT_TRUE(next_ocr_candidates(store));
    // Tracing ends here, before the statements prepared further down could add to the list.
    sqlite3_trace_v2(store.connection(), 0, nullptr, nullptr);
    ASSERT_EQ(statements.size(), 1u);

    // The traced SQL still holds its numbered parameters. They may stay unbound, as EXPLAIN QUERY
    // PLAN describes the query without running it.
    auto stmt = sqlite::Statement::prepare(store.connection(), "EXPLAIN QUERY PLAN " + statements[0]);
    ASSERT_TRUE(stmt) << stmt.error().message;
    std::string plan;
    // Column 3 holds the readable description of a plan step. An error ends the loop just as the
    // last row does.
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
        plan += stmt->text(3).value() + "\n";
    // Items must be reached by id through the index SQLite creates for the table's key, one lookup
    // per remaining image. The plan names tables by their alias, so i stands for items.
    EXPECT_NE(plan.find("SEARCH i USING INDEX sqlite_autoindex_items_1 (id=?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN i"), std::string::npos) << plan;
}

}  // namespace
}  // namespace quorvel
