// History search at 10k and 100k items, in an encrypted store opened as the program opens it:
// the store's search, the general LIKE-over-full-text form it replaces, and a bare trigram lookup
// of the same term (the index's own cost), for several kinds of term, on the first page and on a
// page 50 deep through the cursor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "corpus.hpp"
#include "quorvel/store/reading.hpp"
#include "search_reference.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
    }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

const char* term_of(std::int64_t index) {
    static const char* terms[] = {bench::selective_term, bench::common_term, bench::cjk_term,
                                  bench::one_char_term, bench::two_char_term};
    return terms[index];
}

// The query for the wanted page: page 0 is the first; deeper pages come through the cursor.
HistoryQuery query_for(HistoryStore& store, const char* term, int page) {
    HistoryQuery q;
    q.text = term;
    for (int i = 0; i < page; ++i) {
        auto result = search_history(store, q);
        if (!result || !result->next_cursor) break;
        q.before = result->next_cursor;
    }
    return q;
}

enum Method { store_search = 0, general_form = 1, bare_lookup = 2 };

void BM_Search(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    const char* term = term_of(state.range(1));
    int page = static_cast<int>(state.range(2));
    auto method = static_cast<Method>(state.range(3));
    auto& f = fixture(count);
    HistoryQuery q = query_for(f.store, term, page);
    state.SetLabel(std::string(term) + (page ? " page 50" : " first page"));

    if (method == bare_lookup) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(f.store.connection(), "SELECT rowid FROM items_fts WHERE items_fts MATCH ?1", -1,
                           &stmt, nullptr);
        std::string phrase = std::string("\"") + term + "\"";
        for (auto _ : state) {
            sqlite3_bind_text(stmt, 1, phrase.c_str(), -1, SQLITE_STATIC);
            std::int64_t rows = 0;
            while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
            sqlite3_reset(stmt);
            benchmark::DoNotOptimize(rows);
        }
        sqlite3_finalize(stmt);
        return;
    }
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto result = method == store_search ? search_history(f.store, q)
                                             : testing::search_history_reference(f.store, q);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        total = result->total;
        benchmark::DoNotOptimize(result);
    }
    state.counters["total"] = static_cast<double>(total);
}

void SearchArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"items", "term", "page", "method"});
    for (int count : {10'000, 100'000}) {
        for (int term = 0; term < 5; ++term) {
            for (int page : {0, 50}) {
                for (int method : {store_search, general_form, bare_lookup}) {
                    if (method == bare_lookup && (page || term >= 3)) continue;  // no index for short terms
                    if (page && term == 0) continue;  // a selective term has no page 50
                    b->Args({count, term, page, method});
                }
            }
        }
    }
}
BENCHMARK(BM_Search)->Apply(SearchArgs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::run_benchmarks(argc, argv, [] { fixtures.clear(); });
}
