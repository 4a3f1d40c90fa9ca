/*
 * Runs the three item commands through the fake desktop and checks both sides of each: the answer
 * the page gets, and what is left in the items table, the event count and the OCR wake. The cases
 * cover bad arguments, refused changes, the undo time limit, a failing event, a broken table and a
 * poisoned lock. Row checks read the database directly, so a wrong answer cannot hide a wrong
 * change.
 */
#include "commands/item_changes.hpp"

#include "commands/command_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;

// The helpers read state that the commands do not report. The event count runs on through a whole
// test, so later expectations include earlier successes, whereas a wake seen by one check does not
// show up in the next.
class ItemChangesTest : public CommandTest {
  protected:
    std::string id_json(int n) { return R"({"id":")" + item_id(n) + R"("})"; }
    // The SQL yields 1 for any deletion stamp and 0 for NULL, so the stamp's value plays no part.
    bool deleted(int n) {
        return query_int("SELECT deleted_at IS NOT NULL FROM items WHERE id = '" + item_id(n) + "'");
    }
    bool favorite(int n) { return query_int("SELECT favorite FROM items WHERE id = '" + item_id(n) + "'"); }
    std::size_t changes() { return desk.world().shell.count("history_changed"); }
    bool ocr_woken() { return wakes.woken(desk.app()); }
    WakeWatch wakes;
};

TEST_F(ItemChangesTest, ArgumentsAnswersAndFailures) {
    add_item({.id = item_id(1), .text = "one"});
    // A stamp of 5 lies far behind the test clock, so this row is both deleted and past its undo
    // time.
    add_item({.id = item_id(2), .text = "gone", .deleted_at = 5});
    const std::string one = item_id(1);
    expect_answers({
        refuses("set_favorite", R"({"value":true})",
                "invalid args `id` for command `set_favorite`: command set_favorite missing required key id"),
        refuses("set_favorite", id_json(1),
                "invalid args `value` for command `set_favorite`: command set_favorite missing required key "
                "value"),
        refuses(
            "set_favorite", R"({"id":")" + one + R"(","value":"true"})",
            "invalid args `value` for command `set_favorite`: invalid type for `value`: expected a boolean, "
            "found a string"),
        refuses(
            "set_favorite", R"({"id":")" + one + R"(","value":1})",
            "invalid args `value` for command `set_favorite`: invalid type for `value`: expected a boolean, "
            "found an integer"),
        refuses("set_favorite", R"({"id":"no-such-item","value":true})", "收藏未保存，请重试"),
        refuses("set_favorite", R"({"id":")" + item_id(2) + R"(","value":true})", "收藏未保存，请重试"),
        refuses("delete_item", "{}",
                "invalid args `id` for command `delete_item`: command delete_item missing required key id"),
        refuses(
            "delete_item", R"({"id":1})",
            "invalid args `id` for command `delete_item`: invalid type for `id`: expected a string, found an "
            "integer"),
        refuses("delete_item", R"({"id":"no-such-item"})", "删除失败，请重试"),
        refuses("delete_item", id_json(2), "删除失败，请重试"),
        refuses("undo_delete", "{}",
                "invalid args `id` for command `undo_delete`: command undo_delete missing required key id"),
        refuses(
            "undo_delete", R"({"id":null})",
            "invalid args `id` for command `undo_delete`: invalid type for `id`: expected a string, found "
            "null"),
        refuses("undo_delete", R"({"id":"no-such-item"})", "撤销期限已过或记录已变化"),
        refuses("undo_delete", id_json(1), "撤销期限已过或记录已变化"),  // not deleted
        refuses("undo_delete", id_json(2), "撤销期限已过或记录已变化"),  // deleted long ago
    });
    // None of the refusals above may leave a trace: item 1 is unchanged, no event went out and the
    // queue was not woken.
    EXPECT_FALSE(favorite(1));
    EXPECT_FALSE(deleted(1));
    EXPECT_EQ(changes(), 0u);
    EXPECT_FALSE(ocr_woken());

    // Ids go to the store as sent: no trimming.
    expect_answers({
        refuses("delete_item", R"({"id":" )" + one + R"("})", "删除失败，请重试"),
        answers("set_favorite", R"({"id":")" + one + R"(","value":true})", "null"),
        answers("set_favorite", R"({"id":")" + one + R"(","value":true})", "null"),  // the same value again
    });
    EXPECT_TRUE(favorite(1));
    // Setting the same value twice still counts as two successful changes with an event each; the
    // refused deletion adds none.
    EXPECT_EQ(changes(), 2u);

    // A favourite can be deleted; the second deletion finds no live item.
    expect_answers({
        answers("delete_item", id_json(1), "null"),
        refuses("delete_item", id_json(1), "删除失败，请重试"),
        answers("undo_delete", id_json(1), "null"),
    });
    EXPECT_FALSE(deleted(1));
    EXPECT_TRUE(favorite(1));
    // The two earlier events plus one deletion and one undo make 4; the refused second deletion
    // sends nothing. The favourite flag survives the round trip.
    EXPECT_EQ(changes(), 4u);
    EXPECT_TRUE(ocr_woken());
}

TEST_F(ItemChangesTest, UndoDeleteWindowIsTenSecondsOnTheClock) {
    add_item({.id = item_id(1), .text = "one"});
    add_item({.id = item_id(2), .text = "two"});

    expect_answers({answers("delete_item", id_json(1), "null")});
    // The limit is inclusive: at exactly 10,000 ms the undo still works, and one millisecond
    // later, below, it is refused. Each case has its own item, so the first undo cannot affect the
    // second.
    advance_ms(10'000);
    expect_answers({answers("undo_delete", id_json(1), "null")});
    EXPECT_FALSE(deleted(1));
    EXPECT_TRUE(ocr_woken());

    expect_answers({answers("delete_item", id_json(2), "null")});
    advance_ms(10'001);
    expect_answers({refuses("undo_delete", id_json(2), "撤销期限已过或记录已变化")});
    EXPECT_TRUE(deleted(2));
    // The wake from the first undo was consumed by the check above, so this shows that a refused
    // undo wakes nothing.
    EXPECT_FALSE(ocr_woken());
}

TEST_F(ItemChangesTest, AnEventThatCannotBeSentAnswersRefreshFailedButTheChangeStays) {
    add_item({.id = item_id(1), .text = "one"});
    auto& shell_failures = desk.world().shell.failures();

    // The failure is armed again before each command because one arming is used up by a single
    // emit.
    shell_failures.fail("emit", 1);
    expect_answers({refuses("set_favorite", R"({"id":")" + item_id(1) + R"(","value":true})", "刷新失败")});
    EXPECT_TRUE(favorite(1));

    shell_failures.fail("emit", 1);
    expect_answers({refuses("delete_item", id_json(1), "刷新失败")});
    EXPECT_TRUE(deleted(1));

    shell_failures.fail("emit", 1);
    expect_answers({refuses("undo_delete", id_json(1), "刷新失败")});
    EXPECT_FALSE(deleted(1));
    // The wake happens although the undo answered an error, because it comes before the event.
    // Failed emits are not counted, so the total stays 0.
    EXPECT_TRUE(ocr_woken());
    EXPECT_EQ(changes(), 0u);
}

TEST_F(ItemChangesTest, DatabaseAndLockFailuresAnswerFixedTexts) {
    add_item({.id = item_id(1), .text = "one"});
    break_items_table();
    expect_answers({
        refuses("set_favorite", R"({"id":")" + item_id(1) + R"(","value":true})", "收藏未保存，请重试"),
        refuses("delete_item", id_json(1), "删除失败，请重试"),
        refuses("undo_delete", id_json(1), "撤销期限已过或记录已变化"),
    });
    // The table has to be usable again before the row checks, since those query items themselves.
    mend_items_table();
    EXPECT_FALSE(favorite(1));
    EXPECT_FALSE(deleted(1));

    // With the lock poisoned, all three commands give the same lock text instead of their own,
    // which tells this failure from a store failure.
    poison(*desk.state().runtime);
    expect_answers({
        refuses("set_favorite", R"({"id":")" + item_id(1) + R"(","value":true})", "数据锁不可用"),
        refuses("delete_item", id_json(1), "数据锁不可用"),
        refuses("undo_delete", id_json(1), "数据锁不可用"),
    });
    EXPECT_EQ(changes(), 0u);
}

}  // namespace
}  // namespace quorvel::desktop::commands
