/*
 * Drives "edit_item" through the whole program and checks three sides of an edit: the answer, the
 * rows left in the store and the number of "history_changed" events. The steps of a test share one
 * store and one hand-moved clock, so each call must name as expected text what the step before it
 * left behind.
 */
#include "commands/edit_item.hpp"

#include "commands/command_test_support.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;

class EditItemTest : public CommandTest {
  protected:
    // The arguments of one edit of item n.
    static std::string edit(int n, std::string_view expected, std::string_view action,
                            std::optional<std::string_view> text = std::nullopt) {
        nlohmann::json args = {{"id", item_id(n)}, {"expectedText", expected}, {"action", action}};
        // Without a text the key is left out altogether, as an undo sends it; the null case is
        // written by hand in the refusal table.
        if (text) args["text"] = *text;
        return args.dump();
    }
    std::string text_of(int n) {
        return query_text("SELECT text FROM items WHERE id = '" + item_id(n) + "'");
    }
    // with_store returns nothing, so the value leaves through the captured reference. It stays
    // empty when the lock cannot be taken.
    std::string query_text(const std::string& statement) {
        std::string value;
        with_store([&](HistoryStore& store) { value = quorvel::testing::query_text(store, statement); });
        return value;
    }
    // A refused edit is recorded as a failure and gives JSON null, so an error text is not parsed
    // as an item.
    nlohmann::json item_answer(const std::string& arguments) {
        auto answer = desk.call("edit_item", arguments);
        EXPECT_TRUE(answer.ok()) << answer.text;
        return answer.ok() ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }
    std::size_t changes() { return desk.world().shell.count("history_changed"); }
};

TEST_F(EditItemTest, SaveAndUndoOnTheVirtualClock) {
    add_item({.id = item_id(1), .text = "见 https://example.com/a"});
    // The clock moves only by advance_ms, so the time read before the call is also the time the
    // store writes into editedAt.
    const std::int64_t saved_at = now_ms();
    auto saved = item_answer(edit(1, "见 https://example.com/a", "save", "https://example.com/a"));
    EXPECT_EQ(saved["text"], "https://example.com/a");
    // Without the leading word the text is a bare address, so the kind changes from text to link;
    // the undo below changes it back.
    EXPECT_EQ(saved["kind"], "link");
    EXPECT_EQ(saved["fingerprint"], text_fingerprint("https://example.com/a"));
    EXPECT_EQ(saved["originalText"], "见 https://example.com/a");
    EXPECT_EQ(saved["editedAt"], saved_at);
    EXPECT_EQ(saved["editUndoUntil"], saved_at + 10'000);
    EXPECT_EQ(changes(), 1u);

    // 9'999 ms after the save is 1 ms before editUndoUntil, so this undo is still accepted.
    advance_ms(9'999);
    auto undone = item_answer(edit(1, "https://example.com/a", "undo"));
    EXPECT_EQ(undone["text"], "见 https://example.com/a");
    EXPECT_EQ(undone["kind"], "text");
    EXPECT_TRUE(undone["editedAt"].is_null());
    EXPECT_TRUE(undone["editUndoUntil"].is_null());
    EXPECT_EQ(changes(), 2u);

    // A new window of ten seconds; at exactly its end the undo is refused.
    item_answer(edit(1, "见 https://example.com/a", "save", "第二次"));
    // The second save was made at saved_at + 9'999, so its window ends at saved_at + 19'999, which
    // is exactly where this step lands.
    advance_ms(10'000);
    expect_answers({refuses("edit_item", edit(1, "第二次", "undo"), "编辑撤销期限已过")});
    EXPECT_EQ(text_of(1), "第二次");
    // Two saves and one undo were stored; the refused undo emitted nothing.
    EXPECT_EQ(changes(), 3u);
}

TEST_F(EditItemTest, ArgumentsAndTheStoresRefusals) {
    add_item({.id = item_id(1), .text = "one"});
    add_item({.id = item_id(2), .text = "two"});
    // A deleted row still counts as a duplicate: saving "gone" over item 1 is refused below.
    add_item({.id = item_id(3), .text = "gone", .deleted_at = 5});
    add_item({.id = item_id(4), .text = "rich"});
    with_store([&](HistoryStore& store) {
        quorvel::testing::insert_format(store, item_id(4), "HTML Format", as_bytes("<b>rich</b>"));
    });
    // Exactly the largest size accepted. One more byte is refused in the table, and this text
    // itself is saved at the end.
    const std::string mib(1'048'576, 'x');
    // An object left open after its id; each row appends its other members and the closing brace.
    const std::string id1 = R"({"id":")" + item_id(1) + R"(")";
    // The rows also fix the order of the checks. With a stale expected text the action "Save"
    // answers that the record changed; with the right text the same action is reached and refused
    // as unknown, so action names are case-sensitive.
    expect_answers({
        refuses("edit_item", R"({"expectedText":"one","action":"save"})",
                "invalid args `id` for command `edit_item`: command edit_item missing required key id"),
        refuses("edit_item", id1 + R"(,"action":"save"})",
                "invalid args `expectedText` for command `edit_item`: command edit_item missing required key "
                "expectedText"),
        refuses(
            "edit_item", id1 + R"(,"expectedText":"one","text":5,"action":"save"})",
            "invalid args `text` for command `edit_item`: invalid type for `text`: expected a string, found "
            "an integer"),
        refuses(
            "edit_item", id1 + R"(,"expectedText":"one","text":"x"})",
            "invalid args `action` for command `edit_item`: command edit_item missing required key action"),
        // "text" null is no text.
        refuses("edit_item", id1 + R"(,"expectedText":"one","text":null,"action":"save"})", "请输入文字"),
        refuses("edit_item", edit(3, "gone", "save", "x"), "Record no longer exists"),
        refuses("edit_item", edit(4, "rich", "save", "x"), "仅纯文本记录支持保存编辑"),
        refuses("edit_item", edit(1, "stale", "Save", "x"), "记录已更新，请重新打开后编辑"),
        refuses("edit_item", edit(1, "one", "Save", "x"), "未知编辑操作"),
        refuses("edit_item", edit(1, "one", "save", mib + "x"), "文字须为 1 字节至 1 MiB，且不能包含空字符"),
        refuses("edit_item", edit(1, "one", "save", std::string_view("a\0b", 3)),
                "文字须为 1 字节至 1 MiB，且不能包含空字符"),
        refuses("edit_item", edit(1, "one", "save", "two"), "相同内容已在历史记录中，请直接使用已有记录"),
        refuses("edit_item", edit(1, "one", "save", "gone"), "相同内容已在历史记录中，请直接使用已有记录"),
    });
    EXPECT_EQ(text_of(1), "one");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM item_edits"), 0);
    EXPECT_EQ(changes(), 0u);

    EXPECT_EQ(item_answer(edit(1, "one", "save", mib))["text"].get<std::string>().size(), 1'048'576u);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(EditItemTest, AFailedEventStillAnswersTheItemAndFailuresPassThrough) {
    add_item({.id = item_id(1), .text = "one"});
    // The next emit fails once, and the save must still answer the new item.
    desk.world().shell.failures().fail("emit", 1);
    EXPECT_EQ(item_answer(edit(1, "one", "save", "two"))["text"], "two");
    EXPECT_EQ(text_of(1), "two");

    // A write that fails answers the database's own text, and the edit state stays as it was.
    sql("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    expect_answers(
        {refuses("edit_item", edit(1, "two", "save", "three"), "disk says no (SQLite error 1811)")});
    sql("DROP TRIGGER temp.refuse");
    EXPECT_EQ(text_of(1), "two");
    // Still the text from before the first save: the failed write did not replace it with "two".
    EXPECT_EQ(query_text("SELECT undo_text FROM item_edits"), "one");
    // One save was stored, but its emit failed and is not counted; the refused save never reached
    // its emit.
    EXPECT_EQ(changes(), 0u);

    // This comes last because the lock stays unusable, and the store helpers of the test need the
    // same lock.
    poison(*desk.state().runtime);
    expect_answers({refuses("edit_item", edit(1, "two", "save", "three"), "数据锁不可用")});
}

}  // namespace
}  // namespace quorvel::desktop::commands
