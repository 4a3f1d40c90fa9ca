// What groups, recognised text and text edits cost in an encrypted store of 10k and 100k items:
// filing 50 items into a new group and deleting that group, setting one item's groups, asking the
// recognition queue for work once it has caught up (and with 20 old images pending) against the
// same question walked through items in time order, storing a recognised text, and saving an edit.
// With "shared" on, the active account takes part in shared metadata, so every group change queues
// its records (the queues are emptied between iterations, so each one meets the same state).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <vector>

#include "corpus.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

constexpr std::int64_t now_base = 1'700'000'000'000LL + 200'000'000LL;
constexpr const char* owner = "env:acct";

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    std::vector<std::string> members;  // 50 items spread over the history
    std::string image;                 // the newest image

    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
        // Every image has its image data and a text of the current version: the queue has caught up.
        testing::exec_sql(store,
                          "INSERT INTO item_assets SELECT id, 1920, 1080, 4, x'89504e47', x'89504e47'"
                          " FROM items WHERE kind = 'image';"
                          "INSERT INTO ocr_versions SELECT item_id, 2 FROM item_ocr");
        const std::int64_t texts =
            testing::query_int(store, "SELECT COUNT(*) FROM items WHERE kind = 'text'");
        for (std::int64_t i = 0; i < 50; ++i) {
            members.push_back(testing::query_text(
                store, "SELECT id FROM items WHERE kind = 'text' ORDER BY rowid LIMIT 1 OFFSET " +
                           std::to_string(i * (texts / 50))));
        }
        image =
            testing::query_text(store, "SELECT id FROM items WHERE kind = 'image' ORDER BY captured_at DESC");
    }

    void share(bool on) {
        testing::exec_sql(store,
                          "DELETE FROM sync_state; DELETE FROM shared_outbox; DELETE FROM sync_outbox");
        if (!on) return;
        testing::set_sync_state_row(store, "active_owner", owner);
        testing::set_sync_state_row(store, std::string("metadata-ready:") + owner, "1");
    }
    void empty_queues() { testing::exec_sql(store, "DELETE FROM shared_outbox; DELETE FROM sync_outbox"); }

    // The `n` oldest images lack a text of the current version.
    void set_pending(int n) {
        testing::exec_sql(store, "UPDATE ocr_versions SET engine_version = 2");
        testing::exec_sql(store,
                          ("UPDATE ocr_versions SET engine_version = 1 WHERE item_id IN (SELECT id FROM"
                           " items WHERE kind = 'image' ORDER BY captured_at LIMIT " +
                           std::to_string(n) + ")")
                              .c_str());
    }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

void BM_InsertGroup(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    f.share(state.range(1) != 0);
    for (auto _ : state) {
        auto group = insert_group(f.store, "基准", f.members);
        if (!group) {
            state.SkipWithError(group.error().message.c_str());
            break;
        }
        state.PauseTiming();
        (void)remove_group(f.store, group->id);
        f.empty_queues();
        state.ResumeTiming();
    }
}

void BM_RemoveGroup(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    f.share(state.range(1) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto group = insert_group(f.store, "基准", f.members);
        f.empty_queues();
        state.ResumeTiming();
        if (!group || !remove_group(f.store, group->id)) {
            state.SkipWithError("remove_group failed");
            break;
        }
        state.PauseTiming();
        f.empty_queues();
        state.ResumeTiming();
    }
}

void BM_ReplaceItemGroups(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    f.share(state.range(1) != 0);
    auto a = insert_group(f.store, "甲", {});
    auto b = insert_group(f.store, "乙", {});
    bool first = false;
    for (auto _ : state) {
        first = !first;
        if (auto st = replace_item_groups(f.store, f.members[7], {first ? a->id : b->id}); !st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
        state.PauseTiming();
        f.empty_queues();
        state.ResumeTiming();
    }
    (void)replace_item_groups(f.store, f.members[7], {});
    (void)remove_group(f.store, a->id);
    (void)remove_group(f.store, b->id);
    f.share(false);
}

void GroupArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"items", "shared"})->ArgsProduct({{10'000, 100'000}, {0, 1}})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_InsertGroup)->Apply(GroupArgs);
BENCHMARK(BM_RemoveGroup)->Apply(GroupArgs);
BENCHMARK(BM_ReplaceItemGroups)->Apply(GroupArgs);

// The question as one walk through the live items in time order, for comparison.
constexpr const char* walking_items =
    "SELECT i.id FROM items i JOIN item_assets a ON a.item_id = i.id"
    " LEFT JOIN item_ocr o ON o.item_id = i.id LEFT JOIN ocr_versions v ON v.item_id = i.id"
    " LEFT JOIN ocr_retries r ON r.item_id = i.id AND r.engine_version = ?1"
    " WHERE i.kind = 'image' AND i.deleted_at IS NULL"
    " AND (o.item_id IS NULL OR COALESCE(v.engine_version, 0) <> ?1)"
    " AND (r.item_id IS NULL OR (r.attempts < 3 AND r.next_attempt <= ?2))"
    " ORDER BY i.captured_at DESC, i.id DESC LIMIT 8";

void BM_OcrCandidates(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    const int pending = static_cast<int>(state.range(1));
    const bool walk = state.range(2) != 0;
    f.set_pending(pending);
    state.SetLabel(walk ? "walking items in time order" : "next_ocr_candidates");
    ScopedManualClock clock(now_base);
    for (auto _ : state) {
        std::size_t found = 0;
        if (walk) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(f.store.connection(), walking_items, -1, &stmt, nullptr);
            sqlite3_bind_int64(stmt, 1, 2);
            sqlite3_bind_int64(stmt, 2, now_base);
            while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
            sqlite3_finalize(stmt);
        } else {
            found = next_ocr_candidates(f.store).value_or(std::vector<std::string>{}).size();
        }
        if (found != static_cast<std::size_t>(std::min(pending, 8))) state.SkipWithError("wrong candidates");
    }
    f.set_pending(0);
}
BENCHMARK(BM_OcrCandidates)
    ->ArgNames({"items", "pending", "walk"})
    ->ArgsProduct({{10'000, 100'000}, {0, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_SaveOcr(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    ScopedManualClock clock(now_base);
    bool first = false;
    for (auto _ : state) {
        first = !first;
        OcrText ocr{2, first ? "会议纪要 第一页\n  下午三点" : "Quarterly report, page 2", "zh-Hans",
                    now_base};
        if (auto st = save_ocr(f.store, f.image, ocr); !st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_SaveOcr)->ArgNames({"items"})->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EditSave(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    ScopedManualClock clock(now_base);
    const std::string id = f.members[11];
    std::string current = testing::query_text(f.store, "SELECT text FROM items WHERE id = '" + id + "'");
    const std::string original = current;
    bool first = false;
    for (auto _ : state) {
        first = !first;
        std::string next = first ? "改过的文字：周二下午开会" : original;
        auto edited = edit_item_text(f.store, id, current, next, "save");
        if (!edited) {
            state.SkipWithError(edited.error().message.c_str());
            break;
        }
        current = std::move(next);
    }
}
BENCHMARK(BM_EditSave)->ArgNames({"items"})->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::run_benchmarks(argc, argv, [] { fixtures.clear(); });
}
