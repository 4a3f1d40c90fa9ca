/*
 * Runs the group commands through the whole program and checks their answers, the rows in the
 * store and the number of "groups_changed" events. Each test is one sequence on a shared store, so
 * the later counts and links depend on the calls before them. The tests cover the life of a group,
 * an item's groups as a set, argument errors that must change nothing, and failures of the event,
 * the database and the lock.
 */
#include "commands/group_commands.hpp"

#include "commands/command_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;

class GroupCommandsTest : public CommandTest {
  protected:
    // The count runs from the start of the test, so calls to create() are part of it. An emit that
    // was made to fail is not counted.
    std::size_t changes() { return desk.world().shell.count("groups_changed"); }
    // Gives the links as "item>group" pairs, such as "one>Work two>Work", taken in the order of
    // item id and group id. group_concat over no rows is NULL, so COALESCE turns the case of no
    // links into an empty string.
    std::string links() {
        std::string value;
        with_store([&](HistoryStore& store) {
            value = quorvel::testing::query_text(
                store,
                "SELECT COALESCE(group_concat(i.text || '>' || g.name, ' '), '') FROM"
                " (SELECT * FROM item_groups ORDER BY item_id, group_id) l JOIN items i ON i.id = l.item_id"
                " JOIN groups g ON g.id = l.group_id");
        });
        return value;
    }
    // Creates a group through the command; its answer, members in the order written.
    nlohmann::ordered_json create(std::string_view name, std::vector<std::string> item_ids = {}) {
        auto answer = desk.call("create_group", nlohmann::json{{"name", name}, {"itemIds", item_ids}}.dump());
        EXPECT_TRUE(answer.ok()) << answer.text;
        // ordered_json keeps the members as they were written, so dump() can be compared with the
        // exact text of a list answer; plain json would sort the keys.
        return answer.ok() ? nlohmann::ordered_json::parse(answer.text) : nlohmann::ordered_json();
    }
    static std::string id_json(const std::string& id) { return nlohmann::json{{"id", id}}.dump(); }
};

TEST_F(GroupCommandsTest, CreateListRenameAndDelete) {
    expect_answers({answers("list_groups", "{}", "[]")});
    add_item({.id = item_id(1), .text = "one"});
    add_item({.id = item_id(2), .text = "two"});
    add_item({.id = item_id(3), .text = "gone", .deleted_at = 5});

    // The clock stands still during the calls, so both groups below get this same creation time.
    const std::int64_t at = now_ms();
    // The name has spaces and a newline around it and item 2 is given twice; the stored name is
    // trimmed and links() shows a single link for that item.
    auto work = create("  Work\n", {item_id(2), item_id(1), item_id(2)});
    EXPECT_TRUE(work["id"].get<std::string>().starts_with("group-"));
    // Comparing the dumped text also fixes the order of the members: id, name, createdAt.
    EXPECT_EQ(work.dump(),
              nlohmann::ordered_json({{"id", work["id"]}, {"name", "Work"}, {"createdAt", at}}).dump());
    EXPECT_EQ(links(), "one>Work two>Work");
    auto empty = create("空", {});
    EXPECT_EQ(changes(), 2u);
    // Same millisecond: listed by id.
    auto [first, second] = work["id"] < empty["id"] ? std::pair(work, empty) : std::pair(empty, work);
    expect_answers({answers("list_groups", "{}", "[" + first.dump() + "," + second.dump() + "]")});

    const std::string work_id = work["id"];
    // Names clash after trimming and regardless of case, and " 链接 " is taken although this test
    // never created it. The long name has 13 characters with its newline and answers the length
    // text, so length is checked before control characters; "新\n组" has 3 and gets to that check.
    // Renaming an unknown group to "WORK" answers the clash, so the name is checked before the
    // group. The last row succeeds because the group clashes only with itself.
    expect_answers({
        refuses("create_group", R"({"name":"work","itemIds":[]})", "这个名称已经存在，请换一个"),
        refuses("create_group", R"({"name":" 链接 ","itemIds":[]})", "这个名称已经存在，请换一个"),
        refuses("create_group", R"({"name":"一二三四五六七八九十一\n二","itemIds":[]})",
                "分组名称最多 12 个字"),
        refuses("create_group", R"({"name":"新\n组","itemIds":[]})", "分组名称不能包含换行或控制字符"),
        refuses("create_group", R"({"name":"  ","itemIds":[]})", "请输入分组名称"),
        refuses("create_group",
                R"({"name":"新组","itemIds":[")" + item_id(1) + R"(",")" + item_id(3) + R"("]})",
                "选中的记录已不存在，请刷新后重试"),
        refuses("create_group", R"({"name":"新组","itemIds":["no-such-item"]})",
                "选中的记录已不存在，请刷新后重试"),
        refuses("rename_group", R"({"id":"group-none","name":"WORK"})", "这个名称已经存在，请换一个"),
        refuses("rename_group", R"({"id":"group-none","name":"free"})", "分组已不存在"),
        refuses("delete_group", R"({"id":"group-none"})", "分组已不存在"),
        answers("rename_group", R"({"id":")" + work_id + R"(","name":"WORK"})", "null"),
    });
    // Two creates and one rename; the refusals in the table added nothing.
    EXPECT_EQ(changes(), 3u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM groups"), 2);
    // The links hold group ids, so the new name shows without any link being rewritten.
    EXPECT_EQ(links(), "one>WORK two>WORK");

    expect_answers({answers("delete_group", id_json(work_id), "null")});
    EXPECT_EQ(changes(), 4u);
    EXPECT_EQ(links(), "");
    // Deleting a group takes its links but not its items; the three rows include the one already
    // marked deleted.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM items"), 3);
    expect_answers({answers("list_groups", "{}", "[" + empty.dump() + "]")});
}

TEST_F(GroupCommandsTest, AnItemsGroupsAreReadAndSetAsASet) {
    add_item({.id = item_id(1), .text = "one"});
    add_item({.id = item_id(2), .text = "gone", .deleted_at = 5});
    const std::string b = create("B")["id"];
    const std::string a = create("A")["id"];
    // Group ids are generated, so which of the two sorts first is not known beforehand. The
    // command answers ids in sorted order, whatever the order of creation or of the call.
    auto sorted = a < b ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
    // The two creates above have already emitted, so the test counts from here.
    const std::size_t before = changes();
    const auto set = [](int n, std::vector<std::string> ids) {
        return nlohmann::json{{"id", item_id(n)}, {"groupIds", ids}}.dump();
    };

    // Setting {b, a, b} stores two links. The set with an unknown group is refused as a whole: the
    // read after it still gives both groups, not just a.
    expect_answers({
        answers("get_item_groups", id_json(item_id(1)), "[]"),
        answers("set_item_groups", set(1, {b, a, b}), "null"),
        answers("get_item_groups", id_json(item_id(1)), nlohmann::json(sorted).dump()),
        refuses("set_item_groups", set(1, {a, "group-none"}), "分组已不存在，请刷新后重试"),
        answers("get_item_groups", id_json(item_id(1)), nlohmann::json(sorted).dump()),
        // A deleted item, even one that still has links; checked before the groups.
        refuses("get_item_groups", id_json(item_id(2)), "记录已不存在"),
        refuses("set_item_groups", set(2, {"group-none"}), "记录已不存在"),
        refuses("get_item_groups", id_json("no-such-item"), "记录已不存在"),
        answers("set_item_groups", set(1, sorted), "null"),  // the same set again still tells the page
        answers("set_item_groups", set(1, {}), "null"),
        answers("get_item_groups", id_json(item_id(1)), "[]"),
    });
    // Three sets were accepted: the first, the repeated one and the empty one. Reads and refusals
    // emit nothing.
    EXPECT_EQ(changes(), before + 3);
}

TEST_F(GroupCommandsTest, ArgumentErrorsRunNothing) {
    // An absent key and a null are told apart for required arguments: the first is a missing key,
    // the second a wrong type. For a bad array element the text names the key of the array, not
    // the position of the element.
    expect_answers({
        refuses(
            "create_group", R"({"name":"组"})",
            "invalid args `itemIds` for command `create_group`: command create_group missing required key "
            "itemIds"),
        refuses("create_group", R"({"name":"组","itemIds":null})",
                "invalid args `itemIds` for command `create_group`: invalid type for `itemIds`: expected an "
                "array, found null"),
        refuses("create_group", R"({"name":"组","itemIds":[1]})",
                "invalid args `itemIds` for command `create_group`: invalid type for `itemIds`: expected a "
                "string, found an integer"),
        // The first argument that cannot be read decides.
        refuses(
            "create_group", R"({"itemIds":null})",
            "invalid args `name` for command `create_group`: command create_group missing required key name"),
        refuses("rename_group", R"({"name":"组"})",
                "invalid args `id` for command `rename_group`: command rename_group missing required key id"),
        refuses("rename_group", R"({"id":"group-x","name":null})",
                "invalid args `name` for command `rename_group`: invalid type for `name`: expected a string, "
                "found "
                "null"),
        refuses("delete_group", "{}",
                "invalid args `id` for command `delete_group`: command delete_group missing required key id"),
        refuses("get_item_groups", R"({"id":5})",
                "invalid args `id` for command `get_item_groups`: invalid type for `id`: expected a string, "
                "found "
                "an integer"),
        refuses(
            "set_item_groups", R"({"id":"x"})",
            "invalid args `groupIds` for command `set_item_groups`: command set_item_groups missing required "
            "key groupIds"),
        refuses(
            "set_item_groups", R"({"id":"x","groupIds":null})",
            "invalid args `groupIds` for command `set_item_groups`: invalid type for `groupIds`: expected an "
            "array, found null"),
    });
    // The errors arise before a job is started, so neither a row nor an event may exist.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM groups"), 0);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(GroupCommandsTest, AFailedEventIsIgnoredAndStoreFailuresAnswer) {
    add_item({.id = item_id(1), .text = "one"});
    auto& shell_failures = desk.world().shell.failures();
    // Each stored change makes one emit, so a single failure covers exactly the create that
    // follows.
    shell_failures.fail("emit", 1);
    auto group = create("组", {item_id(1)});
    EXPECT_EQ(group["name"], "组");
    const std::string id = group["id"];
    shell_failures.fail("emit", 1);
    expect_answers(
        {answers("set_item_groups",
                 nlohmann::json{{"id", item_id(1)}, {"groupIds", nlohmann::json::array()}}.dump(), "null")});
    // The link is gone although the event failed: the change was stored before the emit.
    EXPECT_EQ(links(), "");
    // Two failures, one for the rename and one for the delete.
    shell_failures.fail("emit", 2);
    expect_answers({answers("rename_group", nlohmann::json{{"id", id}, {"name", "新名"}}.dump(), "null"),
                    answers("delete_group", id_json(id), "null")});
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM groups"), 0);
    // Four changes were stored and all four emits failed, so none is counted.
    EXPECT_EQ(changes(), 0u);

    // The list answers its fixed text; a change answers the database's own.
    sql("CREATE TEMP VIEW groups AS SELECT 1 AS gone");
    // The temporary view hides the real table and has only the column "gone", so the create fails
    // on its first use of name_key. The answer is kept and checked after the view is dropped.
    auto created = desk.call("create_group", R"({"name":"组","itemIds":[]})");
    expect_answers({refuses("list_groups", "{}", "无法读取分组，请重试")});
    // The view has to go before the lock is poisoned, because sql() takes the same lock.
    sql("DROP VIEW temp.groups");
    EXPECT_EQ(error_of(created), "no such column: name_key (SQLite error 1)");

    // The ids below need not exist, since the lock fails before the store is asked. The list
    // answers the lock's text here and not its fixed one, which stands only for a failed store
    // call.
    poison(*desk.state().runtime);
    expect_answers({
        refuses("list_groups", "{}", "数据锁不可用"),
        refuses("create_group", R"({"name":"组","itemIds":[]})", "数据锁不可用"),
        refuses("rename_group", R"({"id":"x","name":"组"})", "数据锁不可用"),
        refuses("delete_group", R"({"id":"x"})", "数据锁不可用"),
        refuses("get_item_groups", R"({"id":"x"})", "数据锁不可用"),
        refuses("set_item_groups", R"({"id":"x","groupIds":[]})", "数据锁不可用"),
    });
}

}  // namespace
}  // namespace quorvel::desktop::commands
