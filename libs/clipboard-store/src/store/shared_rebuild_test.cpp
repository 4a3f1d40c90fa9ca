// Receiving a revision with apply rebuilds the local groups and items from the shared state. The
// store re-applies only what changed since the local state last followed that shared state; a
// rebuild of everything must end in exactly the same state, and so must the plainest rebuild of
// all (every link and group deleted, every record applied anew), which writes only what changes.
// A random history of every kind of change is run; before each revision the file is copied, and
// the copy made to rebuild everything must then hold what the store holds; now and then two more
// copies are rebuilt, the store's way and the plainest way, and must agree. The group lists
// received rename, drop, add, swap names and bring back groups that records already name, so that
// the narrow way after a changed group list meets every case; and the index of the groups that
// shared payloads name must always be what filling it from scratch gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "previous_queue_form.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/metadata_joining.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "rebuild_reference.hpp"
#include "schema.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::int64_t rebuild_start = 100 * day_ms;
constexpr const char* second_owner = "env-0123:acct-2";

// The dump without the rebuild's own bookkeeping, which differs by design between the two ways.
// Nothing in a rebuild makes an id, so the ids are compared as they are.
std::string comparable_dump(HistoryStore& store) {
    std::string dump = logical_dump(store);
    for (const char* table : {"[shared_followed]", "[shared_unfollowed]", "[shared_followed_groups]"}) {
        auto at = dump.find(table);
        auto end = dump.find("\n[", at + 1);
        dump.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return dump;
}

// The lines that only one side has.
std::string line_diff(const std::string& want, const std::string& got) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> set;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) set.insert(line);
        return set;
    };
    auto a = lines(want), b = lines(got);
    std::vector<std::string> missing, extra;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    std::string out;
    for (const auto& line : missing) out += "  rebuilt everything: " + line + "\n";
    for (const auto& line : extra) out += "  re-applied changes:  " + line + "\n";
    return out;
}

class SharedRebuildTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{rebuild_start};
    TempDir dir;
    const fs::path file = dir / "history.sqlite3";
    HistoryStore store = open_test_store(file);
    std::mt19937 rng;
    int serial = 0;
    int revisions = 0;
    int narrow = 0;
    int narrow_lists = 0;
    int plain_comparisons = 0;
    // Group ids that records may name and group lists bring back: ones seen here, and one never
    // made here.
    std::vector<std::string> known_groups{"group-00000000-0000-4000-8000-00000000dead"};

    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    std::string next() { return std::to_string(serial++); }

    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        auto rows = sqlite::Statement::prepare(store.connection(), sql);
        EXPECT_TRUE(rows);
        if (rows) {
            (void)rows->for_each_row([&] {
                values.push_back(rows->text(0).value_or(""));
                return Status{};
            });
        }
        return values;
    }
    template <class rebuild_start>
    const rebuild_start& any_of(const std::vector<rebuild_start>& values) {
        return values[static_cast<std::size_t>(pick(static_cast<int>(values.size())))];
    }

    // The copy of the file as it stands, opened as a plain keyed connection.
    HistoryStore copy() {
        const fs::path to = dir / "copy.sqlite3";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
        for (const char* suffix : {"", "-wal"}) {
            if (fs::exists(file.string() + suffix))
                fs::copy_file(file.string() + suffix, to.string() + suffix);
        }
        sqlite3* raw = nullptr;
        sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        HistoryStore copied(raw);
        exec_sql(copied, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
        exec_sql(copied, "PRAGMA foreign_keys = ON");
        return copied;
    }

    // Runs `op` on the store, and on a copy that rebuilds everything; both must agree.
    void compare(const char* what, const std::function<Status(HistoryStore&)>& op) {
        HistoryStore whole = copy();
        exec_sql(whole, "DELETE FROM shared_followed");
        Status a = op(store);
        Status b = op(whole);
        ASSERT_EQ(a.has_value(), b.has_value())
            << what << ": " << (a ? b.error().message : a.error().message);
        const std::string want = comparable_dump(whole), got = comparable_dump(store);
        ASSERT_TRUE(want == got) << what << " at step " << serial << ":\n" << line_diff(want, got);
        ++revisions;
    }

    // The store's rebuild of everything and the plainest one, each on a copy of the file.
    void compare_rebuilds(const std::string& owner) {
        HistoryStore whole = copy();
        exec_sql(whole, "DELETE FROM shared_followed");
        Status a = sqlite::in_transaction(whole.connection(),
                                          [&] { return rebuild_groups_from_shared(whole, owner); });
        const std::string want_whole = comparable_dump(whole);
        HistoryStore plain = copy();
        Status b = rebuild_everything_plainly(plain, owner);
        ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().message : a.error().message);
        const std::string want = comparable_dump(plain);
        ASSERT_TRUE(want == want_whole) << "rebuild at step " << serial << ":\n"
                                        << line_diff(want, want_whole);
        ++plain_comparisons;
    }

    // The index of the groups that shared payloads name, as it stands and as filled from scratch.
    void compare_group_index() {
        auto index = [](HistoryStore& s) {
            return query_text(s,
                              "SELECT IFNULL(group_concat(owner || '|' || entity || '|' || source || '|' ||"
                              " group_id, char(10)), '') FROM (SELECT * FROM shared_record_groups ORDER BY"
                              " owner, entity, source, group_id)");
        };
        HistoryStore scratch = copy();
        exec_sql(scratch, "DELETE FROM shared_record_groups");
        exec_sql(scratch, store_detail::shared_record_groups_fill);
        ASSERT_EQ(index(scratch), index(store)) << "at step " << serial;
    }

    // The local group list as a received one might change it.
    SharedGroups changed_group_list(const std::vector<std::string>& groups) {
        SharedGroups snapshot;
        for (const std::string& row : groups) {
            auto a = row.find('|'), b = row.rfind('|');
            snapshot.groups.push_back(
                Group{row.substr(0, a), row.substr(a + 1, b - a - 1), std::stoll(row.substr(b + 1))});
        }
        auto& list = snapshot.groups;
        const auto at = [&] { return list.begin() + pick(static_cast<int>(list.size())); };
        if (!list.empty() && pick(2)) list.erase(at());
        if (!list.empty() && pick(3) == 0) list.back().name = "改" + next();
        if (list.size() >= 2 && pick(4) == 0) std::swap(at()->name, at()->name);
        if (!list.empty() && pick(5) == 0) at()->created_at += 1;
        if (pick(2)) {
            std::string id = "group-" + new_uuid_v4();
            const std::string& again = any_of(known_groups);
            if (pick(2) &&
                std::none_of(list.begin(), list.end(), [&](const Group& g) { return g.id == again; }))
                id = again;
            list.push_back(Group{id, "新" + next(), clock->now_ms()});
        }
        if (list.size() >= 2 && pick(5) == 0) std::reverse(list.begin(), list.end());
        return snapshot;
    }

    void receive() {
        const std::string owner = pick(8) ? test_owner : second_owner;
        if (pick(2) == 0) compare_rebuilds(owner);
        if (HasFatalFailure()) return;
        SharedPayload payload;
        auto groups =
            column("SELECT id || '|' || name || '|' || created_at FROM groups ORDER BY created_at, id");
        for (const std::string& row : groups) {
            std::string id = row.substr(0, row.find('|'));
            if (std::find(known_groups.begin(), known_groups.end(), id) == known_groups.end())
                known_groups.push_back(id);
        }
        if (pick(5) == 0) {
            payload = changed_group_list(groups);
        } else {
            auto fingerprints = column("SELECT fingerprint FROM items");
            SharedRecord record;
            record.fingerprint = fingerprints.empty() || pick(6) == 0
                                     ? text_fingerprint("别处 " + std::to_string(pick(4)))
                                     : any_of(fingerprints);
            record.favorite = pick(2) == 0;
            for (const std::string& row : groups) {
                if (pick(3) == 0) record.group_ids.push_back(row.substr(0, row.find('|')));
            }
            if (pick(4) == 0) {
                const std::string& id = any_of(known_groups);
                if (std::find(record.group_ids.begin(), record.group_ids.end(), id) == record.group_ids.end())
                    record.group_ids.push_back(id);
            }
            record.deleted = pick(5) == 0;
            record.reason = record.deleted ? "explicit" : "";
            payload = record;
        }
        auto queued =
            column("SELECT id FROM shared_outbox WHERE entity = '" + shared_entity_key(payload) + "'");
        std::string operation = !queued.empty() && pick(3) == 0 ? any_of(queued) : "elsewhere-" + next();
        const std::int64_t revision = 1 + pick(6);
        const bool apply = pick(6) != 0;
        // Which way the store takes: none without apply, the whole way for another owner than the
        // one followed, and for a group list that the last rebuild did not have.
        if (apply && query_text(store, "SELECT IFNULL((SELECT owner FROM shared_followed), '')") == owner) {
            if (!std::holds_alternative<SharedGroups>(payload) &&
                query_int(store, "SELECT COUNT(*) FROM shared_unfollowed WHERE fingerprint = ''") == 0) {
                ++narrow;
            } else if (query_int(store, "SELECT COUNT(*) FROM shared_followed_groups WHERE id = ''") == 1) {
                ++narrow_lists;
            }
        }
        compare("apply_shared_revision", [&](HistoryStore& s) {
            return apply_shared_revision(s, owner, payload, revision, operation, std::nullopt, apply,
                                         std::nullopt);
        });
        if (HasFatalFailure()) return;
        compare_group_index();
    }

    Status local_change() {
        auto live = column("SELECT id FROM items WHERE deleted_at IS NULL ORDER BY id");
        auto groups = column("SELECT id FROM groups ORDER BY id");
        const std::string item = live.empty() ? "none" : any_of(live);
        switch (pick(16)) {
            case 0:
            case 1: {
                auto captured =
                    new_text_item("文本 " + std::to_string(pick(40)), "记事本", "notepad.exe", "desk");
                return capture_local_item(store, captured);
            }
            case 2: {
                auto received = new_text_item("文本 " + std::to_string(pick(40)), "备忘录", "notes", "phone");
                received.id = "cloud-" + next();
                return capture_remote_item(store, received, test_owner, next(), received.id.substr(6));
            }
            case 3:
            case 4:
                return update_favorite(store, item, pick(2) == 0);
            case 5:
                return soft_delete_item(store, item);
            case 6: {
                auto deleted = column("SELECT id FROM items WHERE deleted_at IS NOT NULL");
                return deleted.empty() ? Status{} : restore_deleted_item(store, any_of(deleted));
            }
            case 7: {
                std::vector<std::string> members;
                if (!live.empty() && pick(2)) members.push_back(item);
                auto created = quorvel::insert_group(store, "组" + next(), members);
                return created ? Status{} : std::unexpected(created.error());
            }
            case 8:
                return groups.empty() ? Status{} : update_group_name(store, any_of(groups), "名" + next());
            case 9:
                return groups.empty() ? Status{} : remove_group(store, any_of(groups));
            case 10: {
                std::vector<std::string> chosen;
                for (const auto& g : groups) {
                    if (pick(2)) chosen.push_back(g);
                }
                return replace_item_groups(store, item, chosen);
            }
            case 11: {
                auto text = column("SELECT text FROM items WHERE id = '" + item + "'");
                if (text.empty()) return {};
                auto edited = edit_item_text(store, item, text[0], "编辑 " + next(), "save");
                return edited ? Status{} : std::unexpected(edited.error());
            }
            case 12: {
                clock->advance(pick(2) ? 11'000 : 31 * day_ms);
                auto purged = purge_expired(store);
                return purged ? Status{} : std::unexpected(purged.error());
            }
            case 13:
                // Sync off and on again, now and then for the other account.
                set_sync_state_row(store, "active_owner",
                                   pick(2) ? "" : (pick(4) ? test_owner : second_owner));
                return {};
            case 14: {
                auto cleared = mark_history_cleared(store);
                return cleared ? Status{} : std::unexpected(cleared.error());
            }
            default:
                if (pick(3) == 0) {
                    exec_sql(store, ("DELETE FROM sync_state WHERE key = 'metadata-ready:" +
                                     std::string(test_owner) + "'")
                                        .c_str());
                    return adopt_shared_metadata(store, test_owner);
                }
                return seed_shared_metadata(store, test_owner);
        }
    }
};

TEST_F(SharedRebuildTest, ReapplyingWhatChangedEndsWhereRebuildingEverythingEnds) {
    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rng.seed(seed);
        exec_sql(store,
                 "DELETE FROM items; DELETE FROM groups; DELETE FROM sync_state; DELETE FROM shared_cache;"
                 " DELETE FROM shared_outbox; DELETE FROM sync_outbox; DELETE FROM shared_followed");
        activate_owner(store);
        for (int step = 0; step < 450; ++step) {
            clock->advance(100);
            if (pick(3) == 0) {
                receive();
            } else {
                Status st = local_change();
                ASSERT_TRUE(st || st.error().kind == ErrorKind::not_found ||
                            st.error().kind == ErrorKind::invalid_input)
                    << st.error().message;
            }
            if (HasFatalFailure()) return;
        }
    }
    // Most revisions took a narrow way, a good part of them after a changed group list; the
    // comparison then proves something.
    EXPECT_GT(narrow + narrow_lists, revisions / 2)
        << narrow << " and " << narrow_lists << " of " << revisions;
    EXPECT_GT(narrow_lists, revisions / 10) << narrow_lists << " of " << revisions;
    std::printf(
        "[ rebuild  ] of %d revisions, %d re-applied only what changed, %d followed a changed group"
        " list; %d whole rebuilds held to the plainest\n",
        revisions, narrow, narrow_lists, plain_comparisons);
}

// A group list received while the items follow the shared state ends where deleting every group
// and link and applying the whole shared state plainly ends, whatever it does to the groups.
TEST_F(SharedRebuildTest, AChangedGroupListEndsWhereThePlainRebuildEnds) {
    const std::string a = "group-" + new_uuid_v4(), b = "group-" + new_uuid_v4(),
                      c = "group-" + new_uuid_v4(), d = "group-" + new_uuid_v4();
    const std::vector<Group> local{{a, "Work", 1}, {b, "Home", 2}, {c, "Trip", 3}};
    struct Case {
        const char* what;
        std::vector<Group> list;
    };
    const Case cases[] = {
        {"two groups swap names", {{a, "Home", 1}, {b, "Work", 2}, {c, "Trip", 3}}},
        {"a name changes case only", {{a, "WORK", 1}, {b, "Home", 2}, {c, "Trip", 3}}},
        {"a group takes the name of one dropped", {{a, "Home", 1}, {c, "Trip", 3}}},
        {"a group gets another time", {{a, "Work", 9}, {b, "Home", 2}, {c, "Trip", 3}}},
        {"a group is dropped", {{a, "Work", 1}, {c, "Trip", 3}}},
        {"a group that records name comes", {{a, "Work", 1}, {b, "Home", 2}, {c, "Trip", 3}, {d, "Far", 4}}},
        {"the order is reversed", {{c, "Trip", 3}, {b, "Home", 2}, {a, "Work", 1}}},
        {"every group goes", {}},
    };
    // Shared records: a in Work, b in Home, e in Work and Trip, and c and the deleted item g in the
    // group that is not here yet; f has no record but links made while sync was off.
    const std::pair<const char*, std::vector<std::string>> records[] = {
        {"a", {a}}, {"b", {b}}, {"c", {d}}, {"e", {a, c}}, {"g", {d, b}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        exec_sql(
            store,
            "DELETE FROM items; DELETE FROM groups; DELETE FROM sync_state; DELETE FROM shared_cache;"
            " DELETE FROM shared_outbox; DELETE FROM shared_followed; DELETE FROM shared_followed_groups");
        activate_owner(store);
        for (const Group& group : local) insert_group(store, group.id, group.name, group.created_at);
        for (const char* id : {"a", "b", "c", "e", "f", "g"}) {
            insert_item(store,
                        {.id = id, .text = std::string("文本 ") + id, .captured_at = rebuild_start - 1'000});
        }
        exec_sql(store,
                 ("UPDATE items SET deleted_at = " + std::to_string(rebuild_start - 500) + " WHERE id = 'g'")
                     .c_str());
        ASSERT_TRUE(apply_shared_revision(store, test_owner, SharedGroups{1, local}, 1, "l1", std::nullopt,
                                          true, std::nullopt));
        for (const auto& [id, groups] : records) {
            SharedRecord record{1, text_fingerprint(std::string("文本 ") + id), false, groups, false, ""};
            ASSERT_TRUE(apply_shared_revision(store, test_owner, record, 1, std::string("r-") + id,
                                              std::nullopt, true, std::nullopt));
        }
        ASSERT_TRUE(update_favorite(store, "a", true));
        link_group(store, "f", b);

        HistoryStore plain = copy();
        const SharedGroups list{1, test.list};
        ASSERT_TRUE(
            apply_shared_revision(plain, test_owner, list, 2, "l2", std::nullopt, false, std::nullopt));
        ASSERT_TRUE(rebuild_everything_plainly(plain, test_owner));
        Status received =
            apply_shared_revision(store, test_owner, list, 2, "l2", std::nullopt, true, std::nullopt);
        ASSERT_TRUE(received) << received.error().message;
        const std::string want = comparable_dump(plain), got = comparable_dump(store);
        EXPECT_TRUE(want == got) << line_diff(want, got);
    }
}

// A database made before the index of the groups that shared payloads name opens with the schema
// of a new one, the index filled from the payloads already stored; text that is not JSON names no
// group and stays as it is.
TEST_F(SharedRebuildTest, OpeningAStoreWithoutTheGroupIndexFillsIt) {
    const std::string g1 = "group-" + new_uuid_v4(), g2 = "group-" + new_uuid_v4();
    SharedRecord cached{1, text_fingerprint("一"), true, {g1, g2}, false, ""};
    SharedRecord queued{1, text_fingerprint("一"), false, {g2}, false, ""};
    insert_shared_cache(store, test_owner, "item:" + cached.fingerprint, 3, serialize_shared_payload(cached),
                        "a");
    insert_shared_cache(store, second_owner, "item:" + cached.fingerprint, 1,
                        serialize_shared_payload(queued), "b");
    insert_shared_cache(store, test_owner, "groups", 2,
                        serialize_shared_payload(SharedGroups{1, {Group{g1, "工作", 1}}}), "c");
    exec_sql(store, ("INSERT INTO shared_outbox VALUES ('q1', '" + std::string(test_owner) + "', 'item:" +
                     cached.fingerprint + "', 3, '" + serialize_shared_payload(queued) + "', NULL, 0)")
                        .c_str());
    exec_sql(store, "INSERT INTO shared_outbox VALUES ('q2', 'o', 'item:x', 0, 'not json', NULL, 0)");
    auto schema = [](HistoryStore& s) {
        return query_text(s,
                          "SELECT group_concat(type || name || IFNULL(sql, ''), char(10)) FROM"
                          " (SELECT * FROM sqlite_master ORDER BY name)");
    };
    auto index = [](HistoryStore& s) {
        return query_text(s,
                          "SELECT group_concat(owner || '|' || entity || '|' || source || '|' || group_id,"
                          " char(10)) FROM (SELECT * FROM shared_record_groups ORDER BY owner, entity,"
                          " source, group_id)");
    };
    const std::string fresh_schema = schema(store), written = index(store);
    // What the writes noted: each group id under its owner, entity and source.
    const std::string entity = "item:" + cached.fingerprint;
    const std::vector<std::string> want{std::string(test_owner) + "|" + entity + "||" + std::min(g1, g2),
                                        std::string(test_owner) + "|" + entity + "||" + std::max(g1, g2),
                                        std::string(test_owner) + "|" + entity + "|q1|" + g2,
                                        std::string(second_owner) + "|" + entity + "||" + g2};
    std::string joined;
    for (const auto& line : want) joined += (joined.empty() ? "" : "\n") + line;
    EXPECT_EQ(written, joined);
    install_previous_group_index_form(store);

    HistoryStore reopened = open_test_store(file);
    EXPECT_EQ(schema(reopened), fresh_schema);
    EXPECT_EQ(index(reopened), written);
    EXPECT_EQ(query_text(reopened, "SELECT payload FROM shared_outbox WHERE id = 'q2'"), "not json");
}

}  // namespace
}  // namespace quorvel
