// History search at 10k and 100k items, in an encrypted store opened as the program opens it:
// the store's search, the general LIKE-over-full-text form that defines its results, and the
// engine's own floor for the same answer, for several kinds of term, on the first page and on a
// page 50 deep through the cursor (pages of 50). One image in ten has its recognised text stored
// through save_ocr, as a recognition stores it.
//
// The floor is what the engine needs at least: for a term of three or more characters a bare
// trigram lookup of the items' own index (its count) plus a page of 50 walked in time order along
// the recency index and read (or, for no more matches than two pages, their keys read and sorted);
// for a shorter term, which the trigram index cannot look up by itself, a plain scan of the items'
// texts with the same LIKE pattern, then the same page. It leaves recognised texts, sources and
// devices out, so it is a lower bound.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/unicode.hpp"
#include "search_reference.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

constexpr std::uint64_t page_size = 50;

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
        bench::save_recognised_texts(store, 10);
    }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

struct Term {
    const char* text;
    const char* what;
};

const Term terms[] = {
    {bench::selective_term, "selective"},
    {bench::common_term, "common"},
    {bench::cjk_term, "CJK"},
    {bench::one_char_term, "1 character"},
    {bench::two_char_term, "2 characters"},
    {bench::common_char_term, "common 1 character"},
};
constexpr int term_count = static_cast<int>(sizeof terms / sizeof terms[0]);

// The query for the wanted page: page 0 is the first; deeper pages come through the cursor.
HistoryQuery query_for(HistoryStore& store, const char* term, int page) {
    HistoryQuery q;
    q.text = term;
    q.limit = page_size;
    for (int i = 0; i < page; ++i) {
        auto result = search_history(store, q);
        if (!result || !result->next_cursor) break;
        q.before = result->next_cursor;
    }
    return q;
}

std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out + "%";
}

// The engine's floor (see the top of the file), with its statements prepared once.
class Floor {
  public:
    Floor(sqlite3* db, const char* term) : db_(db), indexed_(code_point_count(term) >= 3) {
        key_ = indexed_ ? std::string("\"") + term + "\"" : like_pattern(term);
        prepare(&matches_, indexed_ ? "SELECT rowid FROM items_fts WHERE items_fts MATCH ?1"
                                    : "SELECT rowid FROM items WHERE text LIKE ?1 ESCAPE '\\'");
        prepare(&walk_,
                "SELECT rowid FROM items WHERE (captured_at, id) < (?1, ?2)"
                " ORDER BY captured_at DESC, id DESC");
        prepare(&key_of_, "SELECT captured_at, id FROM items WHERE rowid = ?1");
        prepare(&row_,
                "SELECT id, substr(text, 1, 240), kind, source, source_id, device, captured_at,"
                " created_at, favorite, fingerprint FROM items WHERE rowid = ?1");
    }
    ~Floor() {
        for (sqlite3_stmt* s : {matches_, walk_, key_of_, row_}) sqlite3_finalize(s);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    bool indexed() const { return indexed_; }

    // The count and the page's rows read.
    std::uint64_t run(const HistoryCursor& cursor) {
        rows_.clear();
        sqlite3_bind_text(matches_, 1, key_.data(), static_cast<int>(key_.size()), SQLITE_STATIC);
        while (sqlite3_step(matches_) == SQLITE_ROW) rows_.push_back(sqlite3_column_int64(matches_, 0));
        sqlite3_reset(matches_);
        std::sort(rows_.begin(), rows_.end());

        page_.clear();
        if (rows_.size() <= 2 * (page_size + 1)) {
            // Few matches: their keys, sorted.
            std::vector<std::pair<std::pair<std::int64_t, std::string>, std::int64_t>> keys;
            for (std::int64_t rowid : rows_) {
                sqlite3_bind_int64(key_of_, 1, rowid);
                if (sqlite3_step(key_of_) == SQLITE_ROW) {
                    std::pair<std::int64_t, std::string> key{
                        sqlite3_column_int64(key_of_, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(key_of_, 1))};
                    if (key < std::pair(cursor.captured_at, cursor.id))
                        keys.emplace_back(std::move(key), rowid);
                }
                sqlite3_reset(key_of_);
            }
            std::sort(keys.rbegin(), keys.rend());
            for (std::size_t i = 0; i < keys.size() && i <= page_size; ++i) page_.push_back(keys[i].second);
        } else {
            sqlite3_bind_int64(walk_, 1, cursor.captured_at);
            sqlite3_bind_text(walk_, 2, cursor.id.data(), static_cast<int>(cursor.id.size()), SQLITE_STATIC);
            while (page_.size() <= page_size && sqlite3_step(walk_) == SQLITE_ROW) {
                std::int64_t rowid = sqlite3_column_int64(walk_, 0);
                if (std::binary_search(rows_.begin(), rows_.end(), rowid)) page_.push_back(rowid);
            }
            sqlite3_reset(walk_);
        }
        for (std::int64_t rowid : page_) {
            sqlite3_bind_int64(row_, 1, rowid);
            if (sqlite3_step(row_) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(row_, 1));
            sqlite3_reset(row_);
        }
        return rows_.size();
    }

  private:
    void prepare(sqlite3_stmt** out, const char* sql) {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) != SQLITE_OK) std::abort();
    }

    sqlite3* db_;
    bool indexed_;
    std::string key_;
    sqlite3_stmt* matches_ = nullptr;
    sqlite3_stmt* walk_ = nullptr;
    sqlite3_stmt* key_of_ = nullptr;
    sqlite3_stmt* row_ = nullptr;
    std::vector<std::int64_t> rows_;
    std::vector<std::int64_t> page_;
};

enum Method { store_search = 0, general_form = 1, engine_floor = 2 };

void BM_Search(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    const Term& term = terms[state.range(1)];
    int page = static_cast<int>(state.range(2));
    auto method = static_cast<Method>(state.range(3));
    auto& f = fixture(count);
    HistoryQuery q = query_for(f.store, term.text, page);
    static const char* method_names[] = {"search_history", "general form", "floor"};
    std::string label = std::string(method_names[method]) + " \"" + term.text + "\" (" + term.what + ")" +
                        (page ? " page 50" : " first page");

    std::uint64_t total = 0;
    if (method == engine_floor) {
        Floor floor(f.store.connection(), term.text);
        if (!floor.indexed()) label += ", scan";
        for (auto _ : state) total = floor.run(q.before.value_or(HistoryCursor{INT64_MAX, ""}));
    } else {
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
    }
    state.SetLabel(label);
    state.counters["total"] = static_cast<double>(total);
}

void SearchArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"items", "term", "page", "method"});
    for (int count : {10'000, 100'000}) {
        for (int term = 0; term < term_count; ++term) {
            for (int page : {0, 50}) {
                if (page && term == 0) continue;  // a selective term has no page 50
                for (int method : {store_search, engine_floor, general_form})
                    b->Args({count, term, page, method});
            }
        }
    }
}
BENCHMARK(BM_Search)->Apply(SearchArgs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::run_benchmarks(argc, argv, [] { fixtures.clear(); });
}
