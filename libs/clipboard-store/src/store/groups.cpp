/*
 * Creates, renames, deletes and lists groups, and reads or replaces the set of groups an item
 * belongs to. Each write runs in one transaction: it checks its input against the tables, changes
 * the rows, then queues shared changes, so an error at any step, queueing included, undoes the
 * whole write. Queueing comes last because the queued values describe the tables as they stand
 * after the change. A change to the groups themselves queues a snapshot of the groups, and a
 * change of membership queues a record per affected item.
 */
#include "quorvel/store/groups.hpp"

#include <set>

#include "quorvel/store/shared_changes.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

constexpr std::string_view name_taken_text = "这个名称已经存在，请换一个";
constexpr std::string_view group_gone_text = "分组已不存在";

// The ids to link, each once, in ascending byte order (std::string compares as unsigned bytes).
std::set<std::string> id_set(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

// A deleted item can keep its row, so the row alone does not prove that the item is live;
// deleted_at must be null too.
Result<bool> item_is_live(sqlite3* db, std::string_view item_id) {
    return sqlite::exists(db, "SELECT 1 FROM items WHERE id = ?1 AND deleted_at IS NULL", item_id);
}

Status require_live_item(sqlite3* db, std::string_view item_id) {
    QUORVEL_TRY_ASSIGN(bool live, item_is_live(db, item_id));
    if (!live) return fail("记录已不存在", ErrorKind::not_found);
    return {};
}

// Whether a group other than `except` already has this name key.
Result<bool> name_key_taken(sqlite3* db, const std::string& key, std::string_view except) {
    // Excluding `except` lets a group keep its own key: renaming "work" to "Work" leaves the key
    // "work" and must not clash with itself.
    return sqlite::exists(db, "SELECT 1 FROM groups WHERE name_key = ?1 AND id <> ?2", key, except);
}

}  // namespace

Result<std::vector<Group>> load_groups(HistoryStore& store) {
    // The id settles the order of groups created in the same millisecond.
    QUORVEL_TRY_ASSIGN(auto rows,
                       sqlite::prepare(store.connection(),
                                       "SELECT id, name, created_at FROM groups ORDER BY created_at, id"));
    std::vector<Group> groups;
    QUORVEL_TRY(rows.for_each_row([&] {
        Group& group = groups.emplace_back();
        return rows.read_row(group.id, group.name, group.created_at);
    }));
    return groups;
}

Result<Group> insert_group(HistoryStore& store, std::string_view name,
                           const std::vector<std::string>& item_ids) {
    // The returned group already carries its new id, creation time and trimmed name (" work "
    // becomes "work"), so a bad name is refused before the transaction starts.
    QUORVEL_TRY_ASSIGN(Group group, validate_group_name(name));
    const std::string key = group_name_key(group.name);
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Result<Group> {
        QUORVEL_TRY_ASSIGN(bool taken, name_key_taken(db, key, group.id));
        if (taken) return fail(std::string(name_taken_text), ErrorKind::invalid_input);
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT INTO groups (id, name, name_key, created_at) VALUES (?1, ?2, ?3, ?4)",
                                group.id, group.name, key, group.created_at));
        QUORVEL_TRY_ASSIGN(
            auto link, Statement::prepare(db, "INSERT INTO item_groups (item_id, group_id) VALUES (?1, ?2)"));
        // Ids {"b", "a", "b"} give two links, a then b. One item that is not live fails the whole
        // call, and the group inserted above goes too.
        for (const std::string& item_id : id_set(item_ids)) {
            QUORVEL_TRY_ASSIGN(bool live, item_is_live(db, item_id));
            if (!live) return fail("选中的记录已不存在，请刷新后重试", ErrorKind::not_found);
            QUORVEL_TRY(link.bind_all(item_id, group.id).run());
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            link.reset();
        }
        QUORVEL_TRY(enqueue_groups_snapshot(store));
        // In the caller's order, repeats included: each is a membership change as the caller made it.
        for (const std::string& item_id : item_ids)
            QUORVEL_TRY(enqueue_item_record(store, item_id, false, "", 0));
        return group;
    });
}

Status update_group_name(HistoryStore& store, std::string_view group_id, std::string_view name) {
    // Only the name is used from this result; the group keeps its stored id and creation time.
    QUORVEL_TRY_ASSIGN(Group renamed, validate_group_name(name));
    const std::string key = group_name_key(renamed.name);
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        // This comes before the update, so a taken name is reported even when group_id does not
        // exist.
        QUORVEL_TRY_ASSIGN(bool taken, name_key_taken(db, key, group_id));
        if (taken) return fail(std::string(name_taken_text), ErrorKind::invalid_input);
        QUORVEL_TRY_ASSIGN(auto changed, sqlite::run_counting_changes(
                                             db, "UPDATE groups SET name = ?2, name_key = ?3 WHERE id = ?1",
                                             group_id, renamed.name, key));
        // SQLite counts matched rows, not altered values: saving the same name again still counts
        // 1 and queues a snapshot.
        if (changed == 0) return fail(std::string(group_gone_text), ErrorKind::not_found);
        return enqueue_groups_snapshot(store);
    });
}

// Only live members are handed to the shared-change queue. A deleted member's record would say the
// item is not deleted, and for a deleted favourite (or one in another group) the queue looks for a
// live item to upload, finds none and fails, so such a group could never be deleted. Its link
// still goes with the group.
Status remove_group(HistoryStore& store, std::string_view group_id) {
    sqlite3* db = store.connection();
    return sqlite::in_transaction(db, [&]() -> Status {
        // Members are collected before the delete, since their links vanish with the group and
        // could not be found afterwards.
        std::vector<std::string> members;
        {
            QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db,
                                                          "SELECT g.item_id FROM item_groups g JOIN items i"
                                                          " ON i.id = g.item_id WHERE g.group_id = ?1"
                                                          " AND i.deleted_at IS NULL ORDER BY g.item_id",
                                                          group_id));
            QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, members.emplace_back()); }));
        }
        // This also removes the group's item_groups rows, so the records queued below list only
        // the groups each item has left.
        QUORVEL_TRY_ASSIGN(auto removed,
                           sqlite::run_counting_changes(db, "DELETE FROM groups WHERE id = ?1", group_id));
        if (removed == 0) return fail(std::string(group_gone_text), ErrorKind::not_found);
        QUORVEL_TRY(enqueue_groups_snapshot(store));
        for (const std::string& item_id : members)
            QUORVEL_TRY(enqueue_item_record(store, item_id, false, "", 0));
        return {};
    });
}

Result<std::vector<std::string>> load_item_group_ids(HistoryStore& store, std::string_view item_id) {
    sqlite3* db = store.connection();
    // Tells a missing or deleted item, which is an error, from a live one in no group, which gives
    // an empty list.
    QUORVEL_TRY(require_live_item(db, item_id));
    QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db,
                                                  "SELECT group_id FROM item_groups WHERE item_id = ?1"
                                                  " ORDER BY group_id",
                                                  item_id));
    std::vector<std::string> ids;
    QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, ids.emplace_back()); }));
    return ids;
}

Status replace_item_groups(HistoryStore& store, std::string_view item_id,
                           const std::vector<std::string>& group_ids) {
    sqlite3* db = store.connection();
    const std::set<std::string> wanted = id_set(group_ids);
    return sqlite::in_transaction(db, [&]() -> Status {
        QUORVEL_TRY(require_live_item(db, item_id));
        // Every group is looked up before anything changes.
        QUORVEL_TRY_ASSIGN(auto exists,
                           Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)"));
        for (const std::string& group_id : wanted) {
            bool found = false;
            // SELECT EXISTS yields one row holding 0 or 1, so an unknown group is read as false
            // rather than as a missing row.
            QUORVEL_TRY(exists.bind_all(group_id).row(found));
            if (!found) return fail("分组已不存在，请刷新后重试", ErrorKind::not_found);
            exists.reset();
        }
        // The old links are dropped and the wanted set is inserted: groups {1, 3} replaced with
        // {2, 3, 2} become {2, 3}. An empty list takes the item out of every group.
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM item_groups WHERE item_id = ?1", item_id));
        QUORVEL_TRY_ASSIGN(
            auto link, Statement::prepare(db, "INSERT INTO item_groups (item_id, group_id) VALUES (?1, ?2)"));
        for (const std::string& group_id : wanted) {
            QUORVEL_TRY(link.bind_all(item_id, group_id).run());
            link.reset();
        }
        // One record covers the whole replacement, however many links changed, and is queued even
        // if the set is the same as before.
        return enqueue_item_record(store, item_id, false, "", 0);
    });
}

}  // namespace quorvel
