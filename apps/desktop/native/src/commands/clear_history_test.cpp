/*
 * Drives clear_history and undo_clear_history through the desk as the page would, and checks
 * answers, stored rows, sent events and OCR wake-ups. The fixture's clear() makes a clear, checks
 * its whole answer and returns the token that undo_args() wraps for the undo. The tests cover one
 * successful undo per token, replacement by a later clear, the ten-second window and failures.
 * Time moves through advance_ms, so a token's expiry can be compared exactly.
 */
#include "commands/clear_history.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "commands/command_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using quorvel::testing::insert_group;
using quorvel::testing::link_group;

// 8-4-4-4-12 lowercase hexadecimal digits, version 4, RFC 4122 variant.
bool is_uuid_v4(const std::string& text) {
    // The length test comes first because it keeps the reads at 14 and 19 in range. With dashes at
    // 8, 13, 18 and 23, position 14 is the first digit of the third group (the version) and 19 the
    // first of the fourth (the variant, one of 8, 9, a or b).
    if (text.size() != 36 || text[14] != '4' ||
        std::string_view("89ab").find(text[19]) == std::string_view::npos)
        return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        char c = text[at];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class ClearHistoryTest : public CommandTest {
  protected:
    // A clear's answer, checked as exact JSON; its token.
    std::string clear(std::uint64_t count) {
        // Taken before the call and compared for equality below, so the clock must not move while
        // the command runs. The literal pins the lifetime: changing clear_token_lifetime_ms alone
        // makes this check fail.
        const std::int64_t expires = now_ms() + 10'000;
        auto answer = desk.call("clear_history");
        if (!answer.ok()) {
            // A refused clear is recorded as a failure without ending the test; the caller goes on
            // with an empty token.
            ADD_FAILURE() << answer.text;
            return "";
        }
        std::string token = nlohmann::json::parse(answer.text).value("token", "");
        EXPECT_TRUE(is_uuid_v4(token)) << token;
        EXPECT_EQ(answer.text, R"({"token":")" + token + R"(","count":)" + std::to_string(count) +
                                   R"(,"expiresAt":)" + std::to_string(expires) + "}");
        return token;
    }
    std::string undo_args(const std::string& token) { return R"({"token":")" + token + R"("})"; }
    std::int64_t live() { return query_int("SELECT count(*) FROM items WHERE deleted_at IS NULL"); }
    // Takes the runtime lock for the length of the call, so the caller must not already hold it. A
    // lock that cannot be had reads as no pending clear.
    bool pending() {
        auto runtime = desk.state().runtime->lock();
        return runtime && (*runtime)->pending_clear.has_value();
    }
    std::size_t changes() { return desk.world().shell.count("history_changed"); }
    bool ocr_woken() { return wakes.woken(desk.app()); }
    WakeWatch wakes;
};

TEST_F(ClearHistoryTest, ClearsTheOrdinaryHistoryAndUndoesItOnce) {
    add_item({.id = item_id(1), .text = "plain"});
    add_item({.id = item_id(2), .text = "kept", .favorite = true});
    add_item({.id = item_id(3), .text = "grouped"});
    add_item({.id = item_id(4), .text = "plain too"});
    add_item({.id = item_id(5), .text = "deleted before", .deleted_at = now_ms() - 2000});
    with_store([](HistoryStore& store) {
        insert_group(store, "group-1", "Work");
        link_group(store, item_id(3), "group-1");
    });

    // The first two are refused while the arguments are read. The third has a well-formed token
    // but finds no record at all, which answers the expired text, not the replaced one.
    expect_answers({
        refuses("undo_clear_history", "{}",
                "invalid args `token` for command `undo_clear_history`: command undo_clear_history missing "
                "required key token"),
        refuses("undo_clear_history", R"({"token":7})",
                "invalid args `token` for command `undo_clear_history`: invalid type for `token`: expected a "
                "string, found an integer"),
        refuses("undo_clear_history", undo_args("never-issued"), "撤销期限已过"),
    });

    // Only items 1 and 4 count: 2 is a favourite, 3 is in a group and 5 was already deleted. Items
    // 2 and 3 stay live.
    const std::string token = clear(2);
    EXPECT_EQ(live(), 2);
    EXPECT_EQ(changes(), 1u);
    // The order matters: a wrong token must leave the record for the right one, and the successful
    // undo empties it, so the same token then meets no record.
    expect_answers({
        refuses("undo_clear_history", undo_args(token + " "), "这次操作已不能撤销"),
        answers("undo_clear_history", undo_args(token), "2"),
        refuses("undo_clear_history", undo_args(token), "撤销期限已过"),
    });
    EXPECT_EQ(live(), 4);  // the item deleted on its own before the clear stays deleted
    // One event for the clear and one for the successful undo; the refused undos sent none.
    EXPECT_EQ(changes(), 2u);
    EXPECT_TRUE(ocr_woken());
    EXPECT_FALSE(pending());
}

TEST_F(ClearHistoryTest, OnlyTheLatestClearThatRemovedItemsCanBeUndone) {
    add_item({.id = item_id(1), .text = "first"});
    const std::string first = clear(1);
    add_item({.id = item_id(2), .text = "second"});
    add_item({.id = item_id(3), .text = "kept", .favorite = true});
    const std::string second = clear(1);

    // A clear that removed nothing leaves the pending one in place.
    const std::string empty = clear(0);
    // The empty clear sends its event too, hence three events for three clears.
    EXPECT_EQ(changes(), 3u);
    // While the second clear is pending, the empty clear's token is merely a wrong one. Once the
    // undo has emptied the record, that same token gets the expired text instead.
    expect_answers({
        refuses("undo_clear_history", undo_args(first), "这次操作已不能撤销"),
        refuses("undo_clear_history", undo_args(empty), "这次操作已不能撤销"),
        answers("undo_clear_history", undo_args(second), "1"),
        refuses("undo_clear_history", undo_args(empty), "撤销期限已过"),
    });
    EXPECT_EQ(query_int("SELECT count(*) FROM items WHERE deleted_at IS NULL AND id = '" + item_id(2) + "'"),
              1);
    // Items 2 and 3 are live; item 1 stays deleted because the second clear's record replaced the
    // first's.
    EXPECT_EQ(live(), 2);
}

TEST_F(ClearHistoryTest, TheWindowEndsTenSecondsAfterTheClear) {
    add_item({.id = item_id(1), .text = "one"});
    add_item({.id = item_id(2), .text = "two"});
    add_item({.id = item_id(3), .text = "three"});
    std::string token = clear(3);

    // One item back by its own undo; the clear's undo brings the others.
    advance_ms(5'000);
    // The record still lists three ids, but item 1 is live again by then, so the clear's undo
    // counts only the two it brings back.
    expect_answers({
        answers("undo_delete", R"({"id":")" + item_id(1) + R"("})", "null"),
        answers("undo_clear_history", undo_args(token), "2"),
    });
    EXPECT_EQ(live(), 3);
    EXPECT_TRUE(ocr_woken());

    // Past the window and before the capture worker's maintenance: the record stays, nothing comes back.
    token = clear(3);
    advance_ms(11'000);
    // 11 s is past the 10 s window. The refusal comes from the store's restore, not from a missing
    // record, which is why pending() still holds below.
    expect_answers({refuses("undo_clear_history", undo_args(token), "撤销期限已过")});
    EXPECT_EQ(live(), 0);
    EXPECT_TRUE(pending());
    // A refused undo returns before it reaches wake_ocr_queue.
    EXPECT_FALSE(ocr_woken());

    // A restart ends every pending undo.
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    expect_answers({refuses("undo_clear_history", undo_args(token), "撤销期限已过")});
}

TEST_F(ClearHistoryTest, FailuresKeepThePendingClear) {
    add_item({.id = item_id(1), .text = "one"});
    const std::string token = clear(1);
    add_item({.id = item_id(2), .text = "two"});

    break_items_table();
    expect_answers({refuses("clear_history", "{}", "清理失败，请重试")});
    mend_items_table();

    // A database failure while restoring answers the database's own text and restores nothing.
    sql("CREATE TEMP TRIGGER refuse_restore BEFORE UPDATE ON main.items BEGIN SELECT RAISE(ABORT, 'disk is "
        "full'); END");
    auto refused = desk.call("undo_clear_history", undo_args(token));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.text, ::testing::HasSubstr("disk is full"));
    sql("DROP TRIGGER temp.refuse_restore");
    // Only item 2, added after the clear, is live: the refused restore left item 1 deleted.
    EXPECT_EQ(live(), 1);

    // The record outlived both failures; an event that cannot be sent changes no answer.
    desk.world().shell.failures().fail("emit", 1);
    expect_answers({answers("undo_clear_history", undo_args(token), "1")});
    desk.world().shell.failures().fail("emit", 1);
    // Both items are live after the undo, so this clear counts two; its answer must be complete
    // although the event fails.
    EXPECT_FALSE(clear(2).empty());

    // Comes last because both commands need this lock before anything else in their jobs; the undo
    // is refused before its token is compared.
    poison(*desk.state().runtime);
    expect_answers({
        refuses("clear_history", "{}", "数据锁不可用"),
        refuses("undo_clear_history", undo_args(token), "数据锁不可用"),
    });
}

}  // namespace
}  // namespace quorvel::desktop::commands
