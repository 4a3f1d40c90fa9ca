// What writes cost in an encrypted store of 10k and 100k items, each against the bare cost of one
// insert-and-commit (or one plain update) of a row of the same size: captures of small, large and
// image items, the merge of a repeated capture, favouriting a large item, and the retention purge.
// Last, what opening the store costs against a bare keyed open that reads the schema. With
// QUORVEL_BENCH_BLOCK_CACHE=off the store runs on SQLCipher's heap alone, for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "corpus.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/clock.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

constexpr std::int64_t now_base = 1'700'000'000'000LL + 200'000'000LL;

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
        // What the program's maintenance does once the history has grown: the search's bitmaps
        // describe the history, and a capture only adds a row beyond them.
        bench::refresh_search_index_fully(store);
        testing::exec_sql(store, "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
        testing::exec_sql(store, "INSERT INTO bench_rows VALUES (1, x'00')");
    }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

// One insert in autocommit mode: the cost of getting a row of that size durably on disk.
void bare_insert(HistoryStore& store, std::size_t bytes) {
    static Bytes data;
    data.assign(bytes, 0x5a);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(store.connection(), "INSERT INTO bench_rows (data) VALUES (?1)", -1, &stmt, nullptr);
    sqlite3_bind_blob64(stmt, 1, data.data(), data.size(), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

enum Shape { small_text = 0, repeated_text = 1, mib_text = 2, html_4mib = 3, png_5mb = 4 };

ClipboardItem make_item(Shape shape, std::int64_t n) {
    switch (shape) {
        case small_text:
            return new_text_item("剪贴板里的一小段文字 #" + std::to_string(n), "记事本", "notepad.exe",
                                 "desk");
        case repeated_text:
            return new_text_item("the same text every time", "记事本", "notepad.exe", "desk");
        case mib_text:
            return new_text_item(std::string(1 << 20, 'a') + std::to_string(n), "记事本", "notepad.exe",
                                 "desk");
        case html_4mib: {
            auto item = new_text_item("rich #" + std::to_string(n), "Microsoft Edge", "msedge.exe", "desk");
            return with_rich_formats(std::move(item), {{"HTML Format", Bytes(4 << 20, 'h')}});
        }
        case png_5mb: {
            CapturedImage image{text_fingerprint("png" + std::to_string(n)), Bytes(5'000'000, 0x89),
                                Bytes(40'000, 1), ImageInfo{1920, 1080, 5'000'000}};
            return new_image_item(std::move(image), "画图", "mspaint.exe", "desk");
        }
    }
    return {};
}

std::size_t row_bytes(Shape shape) {
    switch (shape) {
        case small_text:
        case repeated_text:
            return 100;
        case mib_text:
            return 1 << 20;
        case html_4mib:
            return 4 << 20;
        case png_5mb:
            return 5'040'000;
    }
    return 0;
}

void BM_Capture(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    auto shape = static_cast<Shape>(state.range(1));
    bool bare = state.range(2) != 0;
    static const char* names[] = {"small text", "same text again (merge)", "1 MiB text", "4 MiB HTML Format",
                                  "5 MB PNG image"};
    state.SetLabel(std::string(names[shape]) + (bare ? ": bare insert+commit" : ": capture_local_item"));
    static std::int64_t n = 0;
    for (auto _ : state) {
        if (bare) {
            bare_insert(f.store, row_bytes(shape));
            continue;
        }
        state.PauseTiming();
        auto item = make_item(shape, ++n);
        state.ResumeTiming();
        auto st = capture_local_item(f.store, item);
        if (!st) state.SkipWithError(st.error().message.c_str());
    }
}

void CaptureArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"items", "shape", "bare"});
    for (int count : {10'000, 100'000}) {
        for (int shape = 0; shape <= png_5mb; ++shape) {
            for (int bare : {0, 1}) {
                if (bare && shape == repeated_text) continue;
                b->Args({count, shape, bare});
            }
        }
    }
}
BENCHMARK(BM_Capture)->Apply(CaptureArgs)->Unit(benchmark::kMillisecond);

void BM_FavouriteLargeItem(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    bool plain = state.range(1) != 0;
    auto item = make_item(mib_text, -1);
    capture_local_item(f.store, item);
    std::string id = find_item_by_fingerprint(f.store, item.fingerprint).value_or("");
    state.SetLabel(plain ? "plain UPDATE of the favourite column of the same item"
                         : "update_favorite on a 1 MiB item");
    bool on = false;
    for (auto _ : state) {
        on = !on;
        if (plain) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(f.store.connection(), "UPDATE items SET favorite = ?1 WHERE id = ?2", -1,
                               &stmt, nullptr);
            sqlite3_bind_int(stmt, 1, on ? 1 : 0);
            sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_finalize(stmt);
        } else if (auto st = update_favorite(f.store, id, on); !st) {
            state.SkipWithError(st.error().message.c_str());
        }
    }
}
BENCHMARK(BM_FavouriteLargeItem)
    ->ArgNames({"items", "plain"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

// A purge with nothing to do: every item is within the retention period.
void BM_PurgeNothing(benchmark::State& state) {
    auto& f = fixture(100'000);
    ScopedManualClock clock(now_base);
    for (auto _ : state) {
        auto purged = purge_expired(f.store);
        if (!purged || *purged != 0) state.SkipWithError("the purge found work");
    }
}
BENCHMARK(BM_PurgeNothing)->Unit(benchmark::kMillisecond);

// A purge that expires 10k items: the first 10k are moved back past the retention period first.
void BM_PurgeTenThousand(benchmark::State& state) {
    auto& f = fixture(100'000);
    ScopedManualClock clock(now_base);
    for (auto _ : state) {
        state.PauseTiming();
        testing::exec_sql(
            f.store,
            "UPDATE items SET deleted_at = NULL, captured_at = captured_at - 400 * 86400000"
            " WHERE rowid IN (SELECT rowid FROM items WHERE favorite = 0 ORDER BY rowid LIMIT 10000)");
        state.ResumeTiming();
        auto purged = purge_expired(f.store);
        if (!purged) state.SkipWithError(purged.error().message.c_str());
        state.counters["expired"] = static_cast<double>(purged.value_or(0));
        state.PauseTiming();
        // Every item of the generated history was captured after 1,700,000,000,000 ms, so the
        // items moved back are exactly those before it.
        testing::exec_sql(f.store,
                          "UPDATE items SET deleted_at = NULL, captured_at = captured_at + 400 * 86400000"
                          " WHERE captured_at < 1700000000000");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PurgeTenThousand)->Iterations(3)->Unit(benchmark::kMillisecond);

// open_store on the history (nothing to migrate, nothing for the purge to do) against a bare
// connection: opened, keyed and made to read the schema, then closed. Last in the file: opening
// turns SQLCipher's memory wiping on for the whole process.
void BM_Open(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    bool bare = state.range(1) != 0;
    ScopedManualClock clock(now_base);
    const std::string path = (f.dir / "history.sqlite3").string();
    state.SetLabel(bare ? "bare keyed open + schema read" : "open_store");
    const std::string key = "PRAGMA key = \"x'" + key_to_hex(DatabaseKey(testing::test_key)) + "'\"";
    for (auto _ : state) {
        if (bare) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
            sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr);
            if (sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
                state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_close(db);
        } else if (auto store = open_store(path, DatabaseKey(testing::test_key)); !store) {
            state.SkipWithError(store.error().message.c_str());
        }
    }
}
BENCHMARK(BM_Open)
    ->ArgNames({"items", "bare"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // For comparison: SQLite started before the first store opens keeps SQLCipher's heap alone,
    // without the store's block cache in front of it.
    if (const char* cache = std::getenv("QUORVEL_BENCH_BLOCK_CACHE");
        cache && std::string_view(cache) == "off")
        sqlite3_initialize();
    return quorvel::bench::run_benchmarks(argc, argv, [] { fixtures.clear(); });
}
