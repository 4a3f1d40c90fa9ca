/*
 * Checks edit_item_text against a real store with a hand-set clock, so undo deadlines can be hit
 * to the millisecond. Each test starts with one item "a" holding "A", edits it through the fixture
 * and then compares the returned item, the raw item_edits row or a dump of the store. Between them
 * the tests cover the undo window, the refusals and what an edit leaves alone.
 */
#include "quorvel/store/text_edits.hpp"

#include <gtest/gtest.h>

#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

constexpr std::int64_t edits_start = 1'700'000'000'000;

class TextEditsTest : public ::testing::Test {
  protected:
    // Declared before the store, so the manual time is in force when the store opens and is
    // removed only after the store is destroyed.
    ScopedManualClock clock{edits_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    void SetUp() override { insert_item(store, {.id = "a", .text = "A", .captured_at = edits_start - 50}); }

    Result<ClipboardItem> edit(std::string_view expected, std::optional<std::string> text,
                               std::string_view action, std::string_view id = "a") {
        return edit_item_text(store, id, expected, text, action);
    }
    // original/edited/undo text/undo edited/undo until, times relative to edits_start, "-" for NULL.
    std::string edit_row(std::string_view id = "a") {
        // Subtracting from a NULL column gives NULL, which COALESCE turns into "-"; a stored
        // edits_start + 10000 reads as "10000".
        auto t = [](const char* column) {
            return std::string("COALESCE(") + column + " - " + std::to_string(edits_start) + ", '-')";
        };
        return query_text(store, "SELECT original_text || '/' || " + t("edited_at") +
                                     " || '/' || COALESCE(undo_text, '-') || '/' || " + t("undo_edited_at") +
                                     " || '/' || " + t("undo_until") + " FROM item_edits WHERE item_id = '" +
                                     std::string(id) + "'");
    }
};

TEST_F(TextEditsTest, SaveUndoAndRestoreFollowTheVirtualClock) {
    auto saved = edit("A", "https://example.com/b", "save");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->text, "https://example.com/b");
    EXPECT_EQ(saved->kind, "link");
    EXPECT_EQ(saved->fingerprint, text_fingerprint("https://example.com/b"));
    EXPECT_EQ(saved->original_text, "A");
    EXPECT_EQ(saved->edited_at, edits_start);
    EXPECT_EQ(saved->edit_undo_until, edits_start + 10'000);
    // An edit does not count as a new capture, so the capture time stays.
    EXPECT_EQ(saved->captured_at, edits_start - 50);
    // The fourth field is "-" because the item had no edit time before this save.
    EXPECT_EQ(edit_row(), "A/0/A/-/10000");
    EXPECT_EQ(load_item(store, "a"), saved);

    // The last millisecond of the window: undo needs undo_until > now, and 10000 > 9999 still
    // holds.
    clock->set(edits_start + 9'999);
    auto undone = edit("https://example.com/b", std::nullopt, "undo");
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(undone->text, "A");
    EXPECT_EQ(undone->kind, "text");
    EXPECT_EQ(undone->fingerprint, text_fingerprint("A"));
    EXPECT_EQ(undone->edited_at, std::nullopt);  // back at the text first captured
    EXPECT_EQ(undone->edit_undo_until, std::nullopt);
    // The undone link and its edit time 0 are stored as undo data, but with no deadline the undo
    // query cannot match the row.
    EXPECT_EQ(edit_row(), "A/-/https://example.com/b/0/-");
    const Error expired{"编辑撤销期限已过", ErrorKind::invalid_input};
    EXPECT_EQ(edit("A", std::nullopt, "undo").error(), expired);  // an undo cannot be undone

    // Two saves, then restore: the text first captured, itself undoable.
    ASSERT_TRUE(edit("A", "B", "save"));
    // "B" was saved at 9999, so its window ended at 19999. Saving "C" at 20000 replaces the undo
    // data with "B" and 9999 and opens a new window until 30000; only one step back is kept.
    clock->set(edits_start + 20'000);
    ASSERT_TRUE(edit("B", "C", "save"));
    EXPECT_EQ(edit_row(), "A/20000/B/9999/30000");
    clock->set(edits_start + 30'000);
    EXPECT_EQ(edit("C", std::nullopt, "undo").error(), expired);  // at exactly the deadline
    auto restored = edit("C", std::nullopt, "restore");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->text, "A");
    EXPECT_EQ(restored->edited_at, std::nullopt);
    // The edit time is cleared because the text equals the original again, while "C" and its time
    // 20000 stay available for undo until 40000.
    EXPECT_EQ(edit_row(), "A/-/C/20000/40000");
    clock->set(edits_start + 39'999);
    // This undo lands on "C", which differs from the original "A", so the item counts as edited at
    // 39999, the time of the undo and not the 20000 of the earlier save.
    EXPECT_EQ(edit("A", std::nullopt, "undo")->text, "C");

    // Saving the unchanged text restarts the window.
    auto same = edit("C", "C", "save");
    // The duplicate check leaves out the item itself, so saving its own text is accepted. The undo
    // text becomes "C" too, and "B" or "A" can no longer be reached by undo.
    ASSERT_TRUE(same);
    EXPECT_EQ(same->edited_at, edits_start + 39'999);
    EXPECT_EQ(same->edit_undo_until, edits_start + 49'999);
    EXPECT_EQ(edit_row(), "A/39999/C/39999/49999");
}

// With no item_edits row the current text serves as the original. The restore changes no text, yet
// still writes the row and its deadline.
TEST_F(TextEditsTest, RestoreOfANeverEditedItemOpensAnUndoWindow) {
    auto restored = edit("A", std::nullopt, "restore");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->text, "A");
    EXPECT_EQ(restored->original_text, "A");
    EXPECT_EQ(restored->edited_at, std::nullopt);
    EXPECT_EQ(restored->edit_undo_until, edits_start + 10'000);
}

TEST_F(TextEditsTest, RefusalsInTheirOrderLeaveEverythingAsItWas) {
    insert_item(store, {.id = "img", .text = "图片 · 1 × 1", .kind = "image", .captured_at = edits_start});
    insert_item(store, {.id = "rich", .text = "R", .captured_at = edits_start});
    // One stored format is enough to make the item more than plain text, even though its kind is
    // not "image".
    insert_format(store, "rich", "HTML Format", as_bytes("<b>R</b>"));
    insert_item(store, {.id = "gone", .text = "G", .captured_at = edits_start, .deleted_at = edits_start});
    insert_item(store, {.id = "other", .text = "other", .captured_at = edits_start});
    insert_item(store, {.id = "tomb", .text = "tomb", .captured_at = edits_start, .deleted_at = edits_start});
    // Exactly the largest accepted size in bytes; the "one-byte-over" case adds one more.
    const std::string mib(1'048'576, 'x');
    const Error plain_only{"仅纯文本记录支持保存编辑", ErrorKind::invalid_input};
    const Error stale{"记录已更新，请重新打开后编辑", ErrorKind::invalid_input};
    const Error bad_text{"文字须为 1 字节至 1 MiB，且不能包含空字符", ErrorKind::invalid_input};
    const Error duplicate{"相同内容已在历史记录中，请直接使用已有记录", ErrorKind::invalid_input};
    // item is the id to edit and expected the text the caller believes it has; id only labels the
    // case in a failure message.
    struct Case {
        const char* id;
        std::string item, expected;
        std::optional<std::string> text;
        std::string action;
        Error error;
    } cases[] = {
        {"deleted-item", "gone", "G", "x", "save", {"Record no longer exists", ErrorKind::not_found}},
        {"unknown-item", "missing", "G", "x", "save", {"Record no longer exists", ErrorKind::not_found}},
        {"image", "img", "图片 · 1 × 1", "x", "save", plain_only},
        {"extra-formats", "rich", "R", "x", "save", plain_only},
        {"stale-text-before-the-action", "a", "a", "x", "bogus", stale},
        {"save-without-text", "a", "A", std::nullopt, "save", {"请输入文字", ErrorKind::invalid_input}},
        {"undo-without-edit", "a", "A", std::nullopt, "undo", {"编辑撤销期限已过", ErrorKind::invalid_input}},
        {"capitalised-action", "a", "A", "x", "Save", {"未知编辑操作", ErrorKind::invalid_input}},
        {"empty-text", "a", "A", "", "save", bad_text},
        {"one-byte-over", "a", "A", mib + "x", "save", bad_text},
        {"zero-character", "a", "A", std::string("x\0y", 3), "save", bad_text},
        {"another-items-text", "a", "A", "other", "save", duplicate},
        {"a-deleted-items-text", "a", "A", "tomb", "save", duplicate},
    };
    // One dump taken before the loop serves all cases, including the duplicates, which are refused
    // inside the transaction before its first write. The "tomb" case shows that a deleted item
    // still occupies its fingerprint.
    const std::string before = logical_dump(store);
    for (const auto& c : cases) {
        EXPECT_EQ(edit(c.expected, c.text, c.action, c.item).error(), c.error) << c.id;
    }
    EXPECT_EQ(logical_dump(store), before);

    // Exactly 1 MiB is accepted; the search index follows the new text.
    auto big = edit("A", mib, "save");
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->text.size(), 1'048'576u);
    // Only the edited item contains this run of letters, so a total of 1 means the new text
    // reached the search index.
    HistoryQuery q;
    q.text = "xxxx";
    EXPECT_EQ(search_history(store, q)->total, 1u);
}

TEST_F(TextEditsTest, AnEditKeepsTheItemsPlaceAndQueuesNothing) {
    activate_owner(store);
    insert_group(store, "group-00000000-0000-4000-8000-000000000001", "组");
    link_group(store, "a", "group-00000000-0000-4000-8000-000000000001");
    // Favourite and group are set before the first load, so the comparison below would show an
    // edit that disturbed them.
    exec_sql(store, "UPDATE items SET favorite = 1 WHERE id = 'a'");
    auto before = load_item(store, "a");
    auto saved = edit("A", "B", "save");
    ASSERT_TRUE(saved);
    // Starting from the item as loaded and changing just these fields makes the comparison fail if
    // the edit touches another one.
    ClipboardItem expected = *before;
    expected.text = "B";
    expected.fingerprint = text_fingerprint("B");
    expected.original_text = "A";
    expected.edited_at = edits_start;
    expected.edit_undo_until = edits_start + 10'000;
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM item_groups WHERE item_id = 'a'"), 1);
    // Counts cannot be negative, so a sum of 0 means both outboxes are empty.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM shared_outbox") +
                  query_int(store, "SELECT COUNT(*) FROM sync_outbox"),
              0);
    // The old text must leave the index as well, or a search would find the item by words it no
    // longer has.
    HistoryQuery q;
    q.text = "A";
    EXPECT_EQ(search_history(store, q)->total, 0u);
}

}  // namespace
}  // namespace quorvel
