#include <map>
#include <set>

#include "quorvel/store/shared_changes.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/support/clock.hpp"
#include "shared_state.hpp"
#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

namespace {

Result<std::set<std::string>> group_ids(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto rows, Statement::prepare(db, "SELECT id FROM groups"));
    std::set<std::string> ids;
    QUORVEL_TRY(rows.for_each_row([&]() -> Status {
        QUORVEL_TRY_ASSIGN(std::string id, rows.text(0));
        ids.insert(std::move(id));
        return {};
    }));
    return ids;
}

// The local group list made the snapshot's, as deleting every link and group and inserting the
// snapshot's groups in order would leave it, a name that clashes in lower case failing the same
// way; groups that stay as they are are not written again. The links of items that no record of
// the shared state names go as well, as they would with all the others; the records then give
// every other item its links.
Status replace_groups(sqlite3* db, const SharedGroups& snapshot, const std::set<std::string>& recorded) {
    std::map<std::string, const Group*> wanted;
    for (const Group& group : snapshot.groups) wanted.emplace(group.id, &group);
    std::set<std::string> kept;
    {
        QUORVEL_TRY_ASSIGN(auto rows,
                           Statement::prepare(db, "SELECT id, name, name_key, created_at FROM groups"));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            Group local;
            std::string name_key;
            QUORVEL_TRY(rows.read_row(local.id, local.name, name_key, local.created_at));
            auto it = wanted.find(local.id);
            if (it != wanted.end() && *it->second == local && name_key == group_name_key(local.name))
                kept.insert(local.id);
            return {};
        }));
    }
    QUORVEL_TRY_ASSIGN(auto remove, Statement::prepare(db, "DELETE FROM groups WHERE id = ?1"));
    {
        std::vector<std::string> gone;
        QUORVEL_TRY_ASSIGN(auto rows, Statement::prepare(db, "SELECT id FROM groups"));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            QUORVEL_TRY_ASSIGN(std::string id, rows.text(0));
            if (!kept.contains(id)) gone.push_back(std::move(id));
            return {};
        }));
        for (const std::string& id : gone) {
            QUORVEL_TRY(remove.bind_all(id).run());
            remove.reset();
        }
    }
    QUORVEL_TRY_ASSIGN(auto insert, Statement::prepare(db,
                                                       "INSERT INTO groups (id, name, name_key, created_at)"
                                                       " VALUES (?1, ?2, ?3, ?4)"));
    for (const Group& group : snapshot.groups) {
        if (kept.contains(group.id)) continue;
        QUORVEL_TRY(
            insert.bind_all(group.id, group.name, group_name_key(group.name), group.created_at).run());
        insert.reset();
    }
    std::vector<std::string> unrecorded;
    {
        QUORVEL_TRY_ASSIGN(auto rows,
                           Statement::prepare(db,
                                              "SELECT DISTINCT g.item_id, i.fingerprint FROM item_groups g"
                                              " JOIN items i ON i.id = g.item_id"));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            std::string id, fingerprint;
            QUORVEL_TRY(rows.read_row(id, fingerprint));
            if (!recorded.contains(fingerprint)) unrecorded.push_back(std::move(id));
            return {};
        }));
    }
    QUORVEL_TRY_ASSIGN(auto unlink, Statement::prepare(db, "DELETE FROM item_groups WHERE item_id = ?1"));
    for (const std::string& id : unrecorded) {
        QUORVEL_TRY(unlink.bind_all(id).run());
        unlink.reset();
    }
    return {};
}

// Every payload of the owner's shared state applied: the group list (when there is one) replaces
// the local groups and their links, then each record sets its item's favourite, deletion and links.
Status rebuild_all(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    std::vector<SharedPayload> state;
    std::set<std::string> recorded;
    const SharedGroups* snapshot = nullptr;
    {
        QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db, store_detail::shared_state_payloads, owner));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            QUORVEL_TRY_ASSIGN(std::string text, rows.text(0));
            QUORVEL_TRY_ASSIGN(SharedPayload payload,
                               sqlite::from_stored(parse_shared_payload(std::string_view(text))));
            state.push_back(std::move(payload));
            return {};
        }));
    }
    for (const SharedPayload& payload : state) {
        if (const auto* record = std::get_if<SharedRecord>(&payload)) {
            recorded.insert(record->fingerprint);
        } else if (!snapshot) {
            snapshot = &std::get<SharedGroups>(payload);
        }
    }
    if (snapshot) QUORVEL_TRY(replace_groups(db, *snapshot, recorded));
    QUORVEL_TRY_ASSIGN(auto groups, group_ids(db));
    const std::int64_t now = now_ms();
    for (const SharedPayload& payload : state) {
        if (const auto* record = std::get_if<SharedRecord>(&payload))
            QUORVEL_TRY(store_detail::apply_record(db, *record, false, &groups, now));
    }
    return {};
}

// What rebuild_all would change, when the local state followed the owner's shared state at the
// end of the last rebuild: only the contents noted in shared_unfollowed since (their item, or
// their shared payload, changed), and none of them the group list. A content with a record takes
// it again; one without loses its links when the shared state holds a group list, as rebuild_all
// would remove them with all the others.
Status reapply_unfollowed(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    std::vector<std::string> fingerprints;
    {
        // Read whole first: applying a record notes its content again.
        QUORVEL_TRY_ASSIGN(auto rows, Statement::prepare(db, "SELECT fingerprint FROM shared_unfollowed"));
        QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, fingerprints.emplace_back()); }));
    }
    if (fingerprints.empty()) return {};
    QUORVEL_TRY_ASSIGN(bool group_list, sqlite::exists(db,
                                                       "SELECT 1 WHERE EXISTS (SELECT 1 FROM shared_cache"
                                                       " WHERE owner = ?1 AND entity = 'groups') OR EXISTS"
                                                       " (SELECT 1 FROM shared_outbox WHERE entity = 'groups'"
                                                       " AND owner = ?1)",
                                                       owner));
    QUORVEL_TRY_ASSIGN(auto groups, group_ids(db));
    const std::int64_t now = now_ms();
    for (const std::string& fingerprint : fingerprints) {
        QUORVEL_TRY_ASSIGN(auto latest, latest_shared_payload(store, owner, fingerprint));
        const auto* record = latest ? std::get_if<SharedRecord>(&*latest) : nullptr;
        if (record) {
            QUORVEL_TRY(store_detail::apply_record(db, *record, false, &groups, now));
        } else if (group_list) {
            QUORVEL_TRY(sqlite::run(db,
                                    "DELETE FROM item_groups WHERE item_id IN (SELECT id FROM items"
                                    " WHERE fingerprint = ?1)",
                                    fingerprint));
        }
    }
    return {};
}

}  // namespace

// Both ways end in the same state: rebuild_all from scratch, or only what changed since the local
// state last followed this owner's shared state, which spares re-applying every record for each
// revision received. A change of the group list, or another owner, takes the whole way.
Status rebuild_groups_from_shared(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    QUORVEL_TRY_ASSIGN(auto followed, sqlite::query_optional<std::string>(
                                          db, "SELECT owner FROM shared_followed WHERE id = 1"));
    QUORVEL_TRY_ASSIGN(bool group_list_changed,
                       sqlite::exists(db, "SELECT 1 FROM shared_unfollowed WHERE fingerprint = ''"));
    if (followed == owner && !group_list_changed) {
        QUORVEL_TRY(reapply_unfollowed(store, owner));
    } else {
        QUORVEL_TRY(rebuild_all(store, owner));
    }
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM shared_unfollowed"));
    return sqlite::run(db,
                       "INSERT INTO shared_followed (id, owner) VALUES (1, ?1)"
                       " ON CONFLICT(id) DO UPDATE SET owner = excluded.owner",
                       owner);
}

}  // namespace quorvel
