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

// Whether the snapshot's groups can all be inserted side by side: no id and no name equal in
// lower case twice.
bool distinct(const SharedGroups& snapshot) {
    std::set<std::string> ids, keys;
    for (const Group& group : snapshot.groups) {
        if (!ids.insert(group.id).second || !keys.insert(group_name_key(group.name)).second) return false;
    }
    return true;
}

// The local group list made the snapshot's, as deleting every link and group and inserting the
// snapshot's groups in order would leave it, a name that clashes in lower case failing the same
// way. Groups that stay as they are are not written again, and a group that keeps its id but
// changes its name or time is updated in place, so that its links stay: every record that links
// an item to it does so again with the new list. The names of updated groups step aside first,
// as two groups may swap names.
Status replace_groups(sqlite3* db, const SharedGroups& snapshot) {
    if (!distinct(snapshot)) {
        // Fails as the plain form does, at the insert that clashes.
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM item_groups"));
        QUORVEL_TRY(sqlite::run(db, "DELETE FROM groups"));
        QUORVEL_TRY_ASSIGN(auto insert,
                           Statement::prepare(db,
                                              "INSERT INTO groups (id, name, name_key, created_at)"
                                              " VALUES (?1, ?2, ?3, ?4)"));
        for (const Group& group : snapshot.groups) {
            QUORVEL_TRY(
                insert.bind_all(group.id, group.name, group_name_key(group.name), group.created_at).run());
            insert.reset();
        }
        return {};
    }
    std::map<std::string, const Group*> wanted;
    for (const Group& group : snapshot.groups) wanted.emplace(group.id, &group);
    std::set<std::string> kept, changed;
    std::vector<std::string> gone;
    {
        QUORVEL_TRY_ASSIGN(auto rows,
                           Statement::prepare(db, "SELECT id, name, name_key, created_at FROM groups"));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            Group local;
            std::string name_key;
            QUORVEL_TRY(rows.read_row(local.id, local.name, name_key, local.created_at));
            auto it = wanted.find(local.id);
            if (it == wanted.end()) {
                gone.push_back(std::move(local.id));
            } else if (*it->second == local && name_key == group_name_key(local.name)) {
                kept.insert(std::move(local.id));
            } else {
                changed.insert(std::move(local.id));
            }
            return {};
        }));
    }
    QUORVEL_TRY_ASSIGN(auto remove, Statement::prepare(db, "DELETE FROM groups WHERE id = ?1"));
    for (const std::string& id : gone) {
        QUORVEL_TRY(remove.bind_all(id).run());
        remove.reset();
    }
    if (!changed.empty()) {
        // A name key no group name can have: names hold no control characters.
        QUORVEL_TRY_ASSIGN(
            auto aside, Statement::prepare(db, "UPDATE groups SET name_key = char(1) || id WHERE id = ?1"));
        for (const std::string& id : changed) {
            QUORVEL_TRY(aside.bind_all(id).run());
            aside.reset();
        }
    }
    QUORVEL_TRY_ASSIGN(auto update,
                       Statement::prepare(db,
                                          "UPDATE groups SET name = ?2, name_key = ?3, created_at = ?4"
                                          " WHERE id = ?1"));
    QUORVEL_TRY_ASSIGN(auto insert, Statement::prepare(db,
                                                       "INSERT INTO groups (id, name, name_key, created_at)"
                                                       " VALUES (?1, ?2, ?3, ?4)"));
    for (const Group& group : snapshot.groups) {
        if (kept.contains(group.id)) continue;
        Statement& write = changed.contains(group.id) ? update : insert;
        QUORVEL_TRY(write.bind_all(group.id, group.name, group_name_key(group.name), group.created_at).run());
        write.reset();
    }
    return {};
}

// The links of items that no record of the shared state names go, as they would with all the
// others when a group list replaces the local groups; the records then give every other item its
// links.
Status unlink_unrecorded(sqlite3* db, const std::set<std::string>& recorded) {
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
    if (snapshot) {
        QUORVEL_TRY(replace_groups(db, *snapshot));
        QUORVEL_TRY(unlink_unrecorded(db, recorded));
    }
    QUORVEL_TRY_ASSIGN(auto groups, group_ids(db));
    const std::int64_t now = now_ms();
    for (const SharedPayload& payload : state) {
        if (const auto* record = std::get_if<SharedRecord>(&payload))
            QUORVEL_TRY(store_detail::apply_record(db, *record, false, &groups, now));
    }
    return {};
}

// The contents noted in shared_unfollowed since the last rebuild (their item, or their shared
// payload, changed), '' for the group list aside.
Result<std::vector<std::string>> unfollowed_contents(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto rows, Statement::prepare(db,
                                                     "SELECT fingerprint FROM shared_unfollowed"
                                                     " WHERE fingerprint <> ''"));
    std::vector<std::string> fingerprints;
    QUORVEL_TRY(rows.for_each_row([&] { return rows.get(0, fingerprints.emplace_back()); }));
    return fingerprints;
}

// Each content made as rebuild_all would leave it: one with a record takes it again; one without
// loses its links when the shared state holds a group list, as rebuild_all would remove them with
// all the others.
Status reapply(HistoryStore& store, std::string_view owner, const std::vector<std::string>& fingerprints,
               bool group_list) {
    if (fingerprints.empty()) return {};
    sqlite3* db = store.connection();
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

// What rebuild_all would change, when the local state followed the owner's shared state at the
// end of the last rebuild and neither the group list nor the local groups changed since: only the
// contents noted since.
Status reapply_unfollowed(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    // Read whole first: applying a record notes its content again.
    QUORVEL_TRY_ASSIGN(auto fingerprints, unfollowed_contents(db));
    if (fingerprints.empty()) return {};
    QUORVEL_TRY_ASSIGN(bool group_list, sqlite::exists(db,
                                                       "SELECT 1 WHERE EXISTS (SELECT 1 FROM shared_cache"
                                                       " WHERE owner = ?1 AND entity = 'groups') OR EXISTS"
                                                       " (SELECT 1 FROM shared_outbox WHERE entity = 'groups'"
                                                       " AND owner = ?1)",
                                                       owner));
    return reapply(store, owner, fingerprints, group_list);
}

// The owner's group list in its current shared state (its newest queued change, else its cached
// revision): absent when there is none, and a payload of another kind when the entity holds one.
Result<std::optional<SharedPayload>> current_group_list(sqlite3* db, std::string_view owner) {
    QUORVEL_TRY_ASSIGN(auto text,
                       sqlite::query_one<std::optional<std::string>>(
                           db,
                           "SELECT COALESCE("
                           "(SELECT payload FROM shared_outbox WHERE owner = ?1 AND entity = 'groups'"
                           " ORDER BY rowid DESC LIMIT 1),"
                           " (SELECT payload FROM shared_cache WHERE owner = ?1 AND entity = 'groups'))",
                           owner));
    if (!text) return std::optional<SharedPayload>{};
    QUORVEL_TRY_ASSIGN(SharedPayload payload,
                       sqlite::from_stored(parse_shared_payload(std::string_view(*text))));
    return std::optional<SharedPayload>(std::move(payload));
}

// What rebuild_all would change, when the local state followed the owner's shared state at the
// end of the last rebuild, but the group list or the local groups changed since. The groups become
// the list's (kept as they are without one). A record that nobody touched since then kept, at the
// end of that rebuild, its links to the groups of that time that it names, and still has them but
// for those of groups gone since, whose deletion noted it; its item loses the links to the groups
// the list drops as rebuild_all would, and needs applying again only when it names a group that
// came since, which shared_record_groups finds. An item without a record has no links to lose,
// since that rebuild also had a group list (else the caller takes the whole way). The contents
// noted since are applied again as well.
Status follow_group_list(HistoryStore& store, std::string_view owner, const SharedGroups* list) {
    sqlite3* db = store.connection();
    QUORVEL_TRY_ASSIGN(auto noted, unfollowed_contents(db));
    if (list) QUORVEL_TRY(replace_groups(db, *list));
    std::set<std::string> followed;
    {
        QUORVEL_TRY_ASSIGN(auto rows,
                           Statement::prepare(db, "SELECT id FROM shared_followed_groups WHERE id <> ''"));
        QUORVEL_TRY(rows.for_each_row([&]() -> Status {
            QUORVEL_TRY_ASSIGN(std::string id, rows.text(0));
            followed.insert(std::move(id));
            return {};
        }));
    }
    QUORVEL_TRY_ASSIGN(auto groups, group_ids(db));
    std::set<std::string> fingerprints(noted.begin(), noted.end());
    QUORVEL_TRY_ASSIGN(auto naming, Statement::prepare(db,
                                                       "SELECT entity FROM shared_record_groups"
                                                       " WHERE group_id = ?1 AND owner = ?2"));
    for (const std::string& id : groups) {
        if (followed.contains(id)) continue;
        naming.bind_all(id, owner);
        QUORVEL_TRY(naming.for_each_row([&]() -> Status {
            QUORVEL_TRY_ASSIGN(std::string entity, naming.text(0));
            if (entity.starts_with("item:")) fingerprints.insert(entity.substr(5));
            return {};
        }));
        naming.reset();
    }
    return reapply(store, owner, std::vector<std::string>(fingerprints.begin(), fingerprints.end()),
                   list != nullptr);
}

// The groups this rebuild leaves, and whether the shared state held a group list, for the next
// rebuild that follows a changed group list.
Status note_followed_groups(sqlite3* db, bool group_list) {
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM shared_followed_groups"));
    if (group_list) QUORVEL_TRY(sqlite::run(db, "INSERT INTO shared_followed_groups (id) VALUES ('')"));
    return sqlite::run(db, "INSERT INTO shared_followed_groups (id) SELECT id FROM groups");
}

}  // namespace

// Every way ends in the same state: rebuild_all from scratch, or only what changed since the
// local state last followed this owner's shared state, which spares re-applying every record for
// each revision received. Another owner takes the whole way, and so does a group list that the
// last rebuild did not have (the links of items without a record go then) or an entity of the
// group list that holds something else.
Status rebuild_groups_from_shared(HistoryStore& store, std::string_view owner) {
    sqlite3* db = store.connection();
    QUORVEL_TRY_ASSIGN(auto followed, sqlite::query_optional<std::string>(
                                          db, "SELECT owner FROM shared_followed WHERE id = 1"));
    QUORVEL_TRY_ASSIGN(bool group_list_changed,
                       sqlite::exists(db, "SELECT 1 FROM shared_unfollowed WHERE fingerprint = ''"));
    if (followed == owner && !group_list_changed) {
        QUORVEL_TRY(reapply_unfollowed(store, owner));
    } else {
        std::optional<SharedPayload> list;
        bool whole = followed != owner;
        if (!whole) {
            QUORVEL_TRY_ASSIGN(list, current_group_list(db, owner));
            QUORVEL_TRY_ASSIGN(bool listed,
                               sqlite::exists(db, "SELECT 1 FROM shared_followed_groups WHERE id = ''"));
            whole = list && (!listed || !std::holds_alternative<SharedGroups>(*list));
        }
        if (whole) {
            QUORVEL_TRY(rebuild_all(store, owner));
            QUORVEL_TRY_ASSIGN(list, current_group_list(db, owner));
        } else {
            QUORVEL_TRY(follow_group_list(store, owner, list ? &std::get<SharedGroups>(*list) : nullptr));
        }
        QUORVEL_TRY(note_followed_groups(db, list && std::holds_alternative<SharedGroups>(*list)));
    }
    QUORVEL_TRY(sqlite::run(db, "DELETE FROM shared_unfollowed"));
    return sqlite::run(db,
                       "INSERT INTO shared_followed (id, owner) VALUES (1, ?1)"
                       " ON CONFLICT(id) DO UPDATE SET owner = excluded.owner",
                       owner);
}

}  // namespace quorvel
