// What the shared metadata of sync costs in an encrypted store of 10k and 100k items.
//
// Filing: 1,000 favourites in a row, each queuing its shared record and (the item not yet being
// queued for upload) its content, from empty queues. Each filing asks both queues about its entity
// and item; without their indexes every question read every queued row (and every upload's payload
// as JSON), so the cost grew with the square of the changes filed.
//
// Receiving: one revision from another device with apply on, as the metadata sync hands over each
// change of a pull once this device has adopted the shared state: a change of one item's record
// (re-applying what changed since the last revision, and, with "whole" 1, every record, as from
// scratch), and a change of the group list: a group renamed ("change" 0), or a group dropped and
// brought back in turn ("change" 1), which one item in 200 has a record naming (its links go, and
// come again). The shared state holds the group list (20 groups, and the one that comes and goes)
// and a record for one item in ten (favourites, grouped items and items no longer kept), plus as
// many records of items that are no longer in this history (deletions and expiries of long ago),
// plus the records that name the group that comes and goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "corpus.hpp"
#include "quorvel/model/shared_payload.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

constexpr std::int64_t now_base = 1'700'000'000'000LL + 200'000'000LL;
constexpr const char* owner = "quorvel-sync-prod:main-7c41e2b9:v3-2026121601:acct-1";
constexpr int group_count = 20;

std::string group_id(int n) {
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012d", n);
    return "group-00000000-0000-4000-8000-" + std::string(tail);
}

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    std::vector<std::string> filed;       // 1,000 items spread over the history, not favourites
    std::vector<std::string> shared_fps;  // fingerprints of kept items with a record
    std::vector<Group> groups;
    // Received revisions only rise, across every benchmark and each of its runs: a revision below
    // the cached one would leave the shared state as it was.
    std::int64_t revision = 1;
    std::size_t received = 0;

    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
        testing::exec_sql(store, "UPDATE items SET favorite = 0");
        for (int n = 0; n < group_count; ++n) {
            groups.push_back(Group{group_id(n), "分组 " + std::to_string(n), 1'000 + n});
            testing::insert_group(store, groups.back().id, groups.back().name, groups.back().created_at);
        }
        std::string o = std::string("'") + owner + "'";
        std::string sql =
            "BEGIN;"
            "UPDATE items SET favorite = 1 WHERE rowid % 20 = 0;"
            "INSERT INTO item_groups SELECT id, 'group-00000000-0000-4000-8000-' || printf('%012d', rowid "
            "% " +
            std::to_string(group_count) +
            ") FROM items WHERE rowid % 20 = 1;"
            // A record for one item in ten: the favourites, the grouped items, and as many that
            // are no longer kept.
            "INSERT INTO shared_cache SELECT " +
            o +
            ", 'item:' || fingerprint, 1, json_object('kind', 'record', 'version', 1, 'fingerprint',"
            " fingerprint, 'favorite', json(CASE favorite WHEN 1 THEN 'true' ELSE 'false' END), 'groupIds',"
            " json((SELECT json_group_array(group_id) FROM item_groups g WHERE g.item_id = items.id)),"
            " 'deleted', json('false'), 'reason', ''), 'seed' FROM items WHERE rowid % 10 IN (0, 1);"
            // As many records of items that this history no longer holds.
            "INSERT INTO shared_cache SELECT " +
            o +
            ", 'item:' || f, 1, json_object('kind', 'record', 'version', 1, 'fingerprint', f,"
            " 'favorite', json('false'), 'groupIds', json('[]'), 'deleted', json('true'), 'reason', "
            "'expired'),"
            " 'seed' FROM (SELECT lower(hex(randomblob(32))) AS f FROM items WHERE rowid % 10 IN (0, 1));"
            // Records naming the group that comes and goes, one item in 200.
            "INSERT INTO shared_cache SELECT " +
            o +
            ", 'item:' || fingerprint, 1, json_object('kind', 'record', 'version', 1, 'fingerprint',"
            " fingerprint, 'favorite', json('false'), 'groupIds', json_array('" +
            group_id(group_count) +
            "'), 'deleted', json('false'), 'reason', ''), 'seed' FROM items WHERE rowid % 200 = 2;"
            "COMMIT;";
        testing::exec_sql(store, sql.c_str());
        SharedGroups snapshot{1, groups};
        testing::insert_shared_cache(store, owner, "groups", 1, serialize_shared_payload(snapshot), "seed");
        testing::set_sync_state_row(store, "active_owner", owner);
        testing::set_sync_state_row(store, std::string("metadata-ready:") + owner, "1");

        const std::int64_t total =
            testing::query_int(store, "SELECT COUNT(*) FROM items WHERE favorite = 0 AND kind = 'text'");
        // One pass over the items: every step-th text that is not a favourite, in rowid order.
        const std::int64_t step = total / 1'000;
        const std::string ids = testing::query_text(
            store,
            "SELECT group_concat(id, ',') FROM (SELECT id FROM (SELECT id, row_number() OVER (ORDER BY"
            " rowid) - 1 AS n FROM items WHERE favorite = 0 AND kind = 'text') WHERE n % " +
                std::to_string(step) + " = 0 AND n < " + std::to_string(step * 1'000) + " ORDER BY n)");
        for (std::size_t at = 0; at < ids.size();) {
            const std::size_t comma = std::min(ids.find(',', at), ids.size());
            filed.push_back(ids.substr(at, comma - at));
            at = comma + 1;
        }
        for (std::int64_t i = 0; i < 64; ++i) {
            shared_fps.push_back(testing::query_text(
                store, "SELECT fingerprint FROM items WHERE rowid % 20 = 0 ORDER BY rowid LIMIT 1 OFFSET " +
                           std::to_string(i)));
        }
    }

    void empty_queues() { testing::exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM sync_outbox"); }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

void BM_FileThousandFavourites(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    ScopedManualClock clock(now_base);
    f.empty_queues();
    for (auto _ : state) {
        for (const std::string& id : f.filed) {
            if (auto st = update_favorite(f.store, id, true); !st) {
                state.SkipWithError(st.error().message.c_str());
                return;
            }
        }
        state.PauseTiming();
        testing::exec_sql(f.store, "UPDATE items SET favorite = 0 WHERE favorite = 1 AND rowid % 20 <> 0");
        f.empty_queues();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FileThousandFavourites)
    ->ArgNames({"items"})
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// One revision of an item's record from elsewhere: favourite off, then on again, and so on, so that
// every revision changes the item.
Status receive_item_revision(Fixture& f) {
    const std::string& fp = f.shared_fps[f.received++ % f.shared_fps.size()];
    SharedRecord record{1, fp, (f.received / f.shared_fps.size()) % 2 == 1, {}, false, ""};
    ++f.revision;
    std::string cursor = std::to_string(f.revision);
    return apply_shared_revision(f.store, owner, record, f.revision, "elsewhere", cursor, true, std::nullopt);
}

void BM_ReceiveItemRevision(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    ScopedManualClock clock(now_base);
    const bool whole = state.range(1) != 0;
    // The local state has followed the shared state since the adoption: one revision untimed.
    if (auto st = receive_item_revision(f); !st) {
        state.SkipWithError(st.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        if (whole) {
            state.PauseTiming();
            testing::exec_sql(f.store, "DELETE FROM shared_followed");
            state.ResumeTiming();
        }
        if (auto st = receive_item_revision(f); !st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_ReceiveItemRevision)
    ->ArgNames({"items", "whole"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One revision of the group list from elsewhere, changing it as `change` says.
Status receive_groups_revision(Fixture& f, bool come_and_go) {
    SharedGroups snapshot{1, f.groups};
    ++f.revision;
    if (come_and_go) {
        if (f.revision % 2) snapshot.groups.push_back(Group{group_id(group_count), "来去", 2'000});
    } else {
        snapshot.groups[0].name = f.revision % 2 ? "改名" : "分组 0";
    }
    return apply_shared_revision(f.store, owner, snapshot, f.revision, "elsewhere",
                                 std::to_string(f.revision), true, std::nullopt);
}

void BM_ReceiveGroupsRevision(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    ScopedManualClock clock(now_base);
    const bool come_and_go = state.range(1) != 0;
    // The local state has followed the shared state since the adoption: one revision untimed.
    if (auto st = receive_groups_revision(f, come_and_go); !st) {
        state.SkipWithError(st.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        if (auto st = receive_groups_revision(f, come_and_go); !st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_ReceiveGroupsRevision)
    ->ArgNames({"items", "change"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::run_benchmarks(argc, argv, [] { fixtures.clear(); });
}
