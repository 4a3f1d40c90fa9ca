#include "quorvel/store/groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "quorvel/model/item.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

constexpr std::int64_t groups_start = 1'700'000'000'000;

// Group ids as validate_group_name makes them; a higher n sorts later.
std::string group_id(int n) {
    return "group-00000000-0000-4000-8000-00000000000" + std::to_string(n);
}

class GroupsTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{groups_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    void add_text(const std::string& id, const std::string& text, ItemRow row = {}) {
        row.id = id;
        row.text = text;
        row.captured_at = groups_start;
        insert_item(store, row);
    }
    std::string links() {
        return query_text(store,
                          "SELECT COALESCE(group_concat(item_id || '>' || group_id, ' '), '') FROM"
                          " (SELECT * FROM item_groups ORDER BY item_id, group_id)");
    }
    std::int64_t count(const std::string& table) { return query_int(store, "SELECT COUNT(*) FROM " + table); }
    // The entity of each queued shared change, oldest first.
    std::vector<std::string> queued_entities() {
        std::vector<std::string> entities;
        for (const auto& row : shared_outbox_rows(store)) entities.push_back(row.substr(0, row.find('|')));
        return entities;
    }
    std::string payload_of(std::size_t n) {
        auto row = shared_outbox_rows(store).at(n);
        return row.substr(row.rfind('|') + 1);
    }
};

TEST_F(GroupsTest, NamesAreUniqueInAnyLetterCase) {
    activate_owner(store);
    auto work = quorvel::insert_group(store, " work ", {});
    ASSERT_TRUE(work) << work.error().message;
    EXPECT_EQ(work->name, "work");
    EXPECT_TRUE(work->id.starts_with("group-"));
    EXPECT_EQ(work->created_at, groups_start);
    auto greek = quorvel::insert_group(store, "ΟΔΟΣ", {});
    ASSERT_TRUE(greek);
    auto other = quorvel::insert_group(store, "other", {});
    ASSERT_TRUE(other);

    const Error taken{"这个名称已经存在，请换一个", ErrorKind::invalid_input};
    struct Case {
        const char* id;
        std::string name;
        Error error;
    } refused[] = {
        {"other-case", "Work", taken},
        // The full Unicode lower-case mapping, final sigma included, not ASCII folding.
        {"greek-lower-case", "οδος", taken},
        {"reserved-filter-name", " 全部 ", taken},
        {"empty", "  ", {"请输入分组名称", ErrorKind::invalid_input}},
        {"thirteen-characters",
         "一二三四五六七八九十一二三",
         {"分组名称最多 12 个字", ErrorKind::invalid_input}},
        {"inner-line-break", "工\n作", {"分组名称不能包含换行或控制字符", ErrorKind::invalid_input}},
    };
    const std::string before = logical_dump(store);
    for (const auto& c : refused) {
        EXPECT_EQ(quorvel::insert_group(store, c.name, {}).error(), c.error) << c.id;
        EXPECT_EQ(update_group_name(store, other->id, c.name).error(), c.error) << c.id;
    }
    EXPECT_EQ(logical_dump(store), before);

    // A group may take another case of its own name; a name another group has is refused first,
    // even for an unknown id.
    exec_sql(store, "DELETE FROM shared_outbox");
    ASSERT_TRUE(update_group_name(store, work->id, "Work"));
    EXPECT_EQ(query_text(store, "SELECT name || '/' || name_key FROM groups WHERE id = '" + work->id + "'"),
              "Work/work");
    ASSERT_TRUE(update_group_name(store, work->id, "Ｗｏｒｋ"));  // full width: the same after NFKC
    EXPECT_EQ(update_group_name(store, group_id(9), "ΟΔΟΣ").error(), taken);
    EXPECT_EQ(update_group_name(store, group_id(9), "free").error(),
              (Error{"分组已不存在", ErrorKind::not_found}));
    // One snapshot per rename, listing the groups in creation order.
    EXPECT_EQ(queued_entities(), (std::vector<std::string>{"groups", "groups"}));
    auto listed = [](const Group& g) {
        std::string out;
        serialize_group(g, out);
        return out;
    };
    Group renamed = *work;
    renamed.name = "Work";
    // Same millisecond: the list is in id order.
    std::vector<Group> all{renamed, *greek, *other};
    std::sort(all.begin(), all.end(), [](const Group& x, const Group& y) { return x.id < y.id; });
    EXPECT_EQ(payload_of(1), R"({"kind":"groups","version":1,"groups":[)" + listed(all[0]) + "," +
                                 listed(all[1]) + "," + listed(all[2]) + "]}");
}

TEST_F(GroupsTest, CreatingFilesEachLiveItemOnceAndQueuesItsMembersInTheCallersOrder) {
    activate_owner(store);
    add_text("a", "A");
    add_text("b", "B");
    add_text("gone", "G", {.deleted_at = groups_start - 1});

    auto group = quorvel::insert_group(store, "组", {"b", "a", "b"});
    ASSERT_TRUE(group) << group.error().message;
    EXPECT_EQ(links(), "a>" + group->id + " b>" + group->id);
    // One snapshot, then the records of B, A and B as given.
    EXPECT_EQ(queued_entities(),
              (std::vector<std::string>{"groups", "item:" + text_fingerprint("B"),
                                        "item:" + text_fingerprint("A"), "item:" + text_fingerprint("B")}));
    EXPECT_NE(payload_of(2).find(R"("groupIds":[")" + group->id + R"("])"), std::string::npos)
        << payload_of(2);
    EXPECT_EQ(count("sync_outbox"), 2);  // the two newly kept items' content, once each

    // A deleted or unknown item among the ids: no group, no link, nothing queued.
    const std::string before = logical_dump(store);
    for (std::vector<std::string> ids : {std::vector<std::string>{"a", "gone"}, {"missing", "a"}}) {
        EXPECT_EQ(quorvel::insert_group(store, "另一个", ids).error(),
                  (Error{"选中的记录已不存在，请刷新后重试", ErrorKind::not_found}));
    }
    EXPECT_EQ(logical_dump(store), before);

    // No items: the group and its snapshot only.
    auto empty = quorvel::insert_group(store, "空", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(queued_entities().size(), 5u);
    EXPECT_EQ(queued_entities().back(), "groups");
}

TEST_F(GroupsTest, ListedByCreationTimeThenId) {
    EXPECT_TRUE(load_groups(store)->empty());
    testing::insert_group(store, group_id(3), "c", groups_start);
    testing::insert_group(store, group_id(1), "a", groups_start);
    testing::insert_group(store, group_id(2), "b", groups_start - 1);
    auto made = quorvel::insert_group(store, "d", {});
    ASSERT_TRUE(made);
    auto groups = load_groups(store);
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (std::vector<Group>{{group_id(2), "b", groups_start - 1},
                                           {group_id(1), "a", groups_start},
                                           {group_id(3), "c", groups_start},
                                           *made}));
}

// The mended fault: deleted members that are still kept (a favourite, or in another group) are not
// handed to the shared-change queue, which would fail on them and so keep the group forever.
TEST_F(GroupsTest, DeletingAGroupKeepsItsItemsAndQueuesOnlyLiveMembers) {
    activate_owner(store);
    testing::insert_group(store, group_id(1), "一");
    testing::insert_group(store, group_id(2), "二");
    add_text("live-b", "B");
    add_text("live-a", "A");
    add_text("gone-fav", "F", {.favorite = true, .deleted_at = groups_start - 1});
    add_text("gone-other", "O", {.deleted_at = groups_start - 1});
    add_text("outside", "X");
    for (const char* id : {"live-b", "live-a", "gone-fav", "gone-other"}) link_group(store, id, group_id(1));
    link_group(store, "gone-other", group_id(2));
    link_group(store, "live-a", group_id(2));
    link_group(store, "outside", group_id(2));

    ASSERT_TRUE(remove_group(store, group_id(1)));
    EXPECT_EQ(count("items"), 5);
    EXPECT_EQ(links(), "gone-other>" + group_id(2) + " live-a>" + group_id(2) + " outside>" + group_id(2));
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items WHERE deleted_at IS NOT NULL"), 2);
    // The snapshot, then the live former members by id, each with the groups it has left.
    EXPECT_EQ(queued_entities(), (std::vector<std::string>{"groups", "item:" + text_fingerprint("A"),
                                                           "item:" + text_fingerprint("B")}));
    EXPECT_NE(payload_of(1).find(R"("groupIds":[")" + group_id(2) + R"("])"), std::string::npos)
        << payload_of(1);
    EXPECT_NE(payload_of(2).find(R"("groupIds":[])"), std::string::npos) << payload_of(2);

    const std::string before = logical_dump(store);
    EXPECT_EQ(remove_group(store, group_id(1)).error(), (Error{"分组已不存在", ErrorKind::not_found}));
    EXPECT_EQ(logical_dump(store), before);
}

TEST_F(GroupsTest, AnItemsGroupsAreReadAndReplacedAsASet) {
    activate_owner(store);
    for (int n : {3, 1, 2}) testing::insert_group(store, group_id(n), "组" + std::to_string(n));
    add_text("a", "A");
    add_text("gone", "G", {.deleted_at = groups_start - 1});
    link_group(store, "a", group_id(3));
    link_group(store, "a", group_id(1));
    link_group(store, "gone", group_id(1));

    EXPECT_EQ(load_item_group_ids(store, "a"), (std::vector<std::string>{group_id(1), group_id(3)}));
    const Error no_item{"记录已不存在", ErrorKind::not_found};
    for (const char* id : {"gone", "missing"}) {
        EXPECT_EQ(load_item_group_ids(store, id).error(), no_item) << id;
        // The item is checked before the groups.
        EXPECT_EQ(replace_item_groups(store, id, {group_id(2), group_id(9)}).error(), no_item) << id;
    }
    std::string before = logical_dump(store);
    EXPECT_EQ(replace_item_groups(store, "a", {group_id(2), group_id(9)}).error(),
              (Error{"分组已不存在，请刷新后重试", ErrorKind::not_found}));
    EXPECT_EQ(logical_dump(store), before);

    ASSERT_TRUE(replace_item_groups(store, "a", {group_id(2), group_id(3), group_id(2)}));
    EXPECT_EQ(load_item_group_ids(store, "a"), (std::vector<std::string>{group_id(2), group_id(3)}));
    EXPECT_EQ(queued_entities(), std::vector<std::string>{"item:" + text_fingerprint("A")});
    EXPECT_NE(payload_of(0).find(R"("groupIds":[")" + group_id(2) + R"(",")" + group_id(3) + R"("])"),
              std::string::npos)
        << payload_of(0);

    // Out of every group, the item is cleared with the rest of the history again.
    ASSERT_TRUE(mark_history_cleared(store));
    EXPECT_EQ(query_int(store, "SELECT deleted_at IS NULL FROM items WHERE id = 'a'"), 1);
    ASSERT_TRUE(replace_item_groups(store, "a", {}));
    EXPECT_EQ(load_item_group_ids(store, "a"), std::vector<std::string>{});
    EXPECT_EQ(queued_entities().size(), 2u);
    EXPECT_EQ(links(), "gone>" + group_id(1));
    ASSERT_TRUE(mark_history_cleared(store));
    EXPECT_EQ(query_int(store, "SELECT deleted_at IS NULL FROM items WHERE id = 'a'"), 0);
}

// With shared metadata on, every queued value is checked: more than 256 groups cannot be shared,
// and the change that would need it is refused whole.
TEST_F(GroupsTest, AChangeTheSharedMetadataCannotCarryIsRefusedWhole) {
    for (int n = 0; n < 256; ++n) {
        char id[64];
        std::snprintf(id, sizeof id, "group-00000000-0000-4000-8000-%012d", n);
        testing::insert_group(store, id, "g" + std::to_string(n));
    }
    add_text("a", "A");
    activate_owner(store);
    const std::string before = logical_dump(store);
    EXPECT_EQ(quorvel::insert_group(store, "第257个", {"a"}).error().message, "不支持的分组数据");
    EXPECT_EQ(logical_dump(store), before);

    exec_sql(store, "DELETE FROM sync_state");
    EXPECT_TRUE(quorvel::insert_group(store, "第257个", {"a"}));
    EXPECT_EQ(count("groups"), 257);
}

}  // namespace
}  // namespace quorvel
