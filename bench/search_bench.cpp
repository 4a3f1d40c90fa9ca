// History search at 10k and 100k items, in an encrypted store opened as the program opens it:
// the store's search, the general LIKE-over-full-text form that defines its results, and the
// engine's own floor for the same answer, for terms of one, two and three or more characters, on
// the first page and on a page 50 deep through the cursor (pages of 50). One image in ten has its
// recognised text stored through save_ocr, as a recognition stores it.
//
// The terms of each length are a rare one and the most frequent ones of the corpus in Latin and in
// CJK text (the characters and pairs found in the most items, white space left out, since a search
// text is trimmed); at the end the worst store search of each length is reported beside its floor.
// Every keystroke's search should answer within 50 ms at 100k items.
//
// The floor is what the engine needs at least: for a term of three or more characters a bare
// trigram lookup of the items' own index (its count) plus a page of 50 walked in time order along
// the recency index and read (or, for no more matches than two pages, their keys read and sorted);
// for a shorter term, which the trigram index cannot look up by itself, a plain scan of the items'
// texts with the same LIKE pattern, then the same page. It leaves recognised texts, sources and
// devices out, so it is a lower bound.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "corpus.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/unicode.hpp"
#include "search_reference.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;

constexpr std::uint64_t page_size = 50;

// The terms: for each length a rare one, the most frequent Latin one and the most frequent CJK one
// (worked out from the corpus), in that order.
constexpr int term_count = 9;
const char* const term_kinds[term_count] = {"rare 1 character",
                                            "most frequent Latin character",
                                            "most frequent CJK character",
                                            "2 characters",
                                            "most frequent Latin pair",
                                            "most frequent CJK pair",
                                            "selective",
                                            "common",
                                            "CJK"};
int term_length_class(int term) {
    return term / 3;
}
const char* const length_names[] = {"1 character", "2 characters", "3 or more characters"};

// A character as LIKE compares it: ASCII letters in lower case.
char32_t folded(char32_t c) {
    return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
}
bool is_latin(char32_t c) {
    return c < 0x80 && std::isalpha(static_cast<int>(c));
}
bool is_han(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN;
}

std::string utf8_of(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        char bytes[U8_MAX_LENGTH];
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(c));
        out.append(bytes, static_cast<std::size_t>(size));
    }
    return out;
}

// The character and the pair of each script found in the most items (text, source or device).
std::array<std::string, 4> most_frequent_terms(HistoryStore& store) {
    std::unordered_map<std::u32string, int> items_with;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(store.connection(), "SELECT text, source, device FROM items", -1, &stmt, nullptr);
    std::set<std::u32string> seen;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        seen.clear();
        for (int column = 0; column < 3; ++column) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            std::int32_t size = sqlite3_column_bytes(stmt, column);
            char32_t previous = 0;
            for (std::int32_t i = 0; i < size;) {
                UChar32 c = 0;
                U8_NEXT(text, i, size, c);
                char32_t f = c < 0 || u_isUWhiteSpace(c) ? 0 : folded(static_cast<char32_t>(c));
                if (f) seen.insert(std::u32string(1, f));
                if (f && previous) seen.insert(std::u32string{previous, f});
                previous = f;
            }
        }
        for (const auto& gram : seen) ++items_with[gram];
    }
    sqlite3_finalize(stmt);
    std::array<std::pair<int, std::u32string>, 4> best{};
    for (const auto& [gram, count] : items_with) {
        bool latin = std::all_of(gram.begin(), gram.end(), is_latin);
        bool han = std::all_of(gram.begin(), gram.end(), is_han);
        if (!latin && !han) continue;
        auto& slot = best[(gram.size() == 2 ? 2 : 0) + (han ? 1 : 0)];
        if (std::pair(count, gram) > slot) slot = {count, gram};
    }
    return {utf8_of(best[0].second), utf8_of(best[1].second), utf8_of(best[2].second),
            utf8_of(best[3].second)};
}

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    std::array<std::string, term_count> terms;
    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        bench::fill_history(store, count);
        bench::save_recognised_texts(store, 10);
        // What the program's maintenance does once the history has grown.
        if (auto refreshed = refresh_search_index(store); !refreshed) std::abort();
        auto frequent = most_frequent_terms(store);
        terms = {bench::one_char_term,  frequent[0],        frequent[1],
                 bench::two_char_term,  frequent[2],        frequent[3],
                 bench::selective_term, bench::common_term, bench::cjk_term};
    }
};

// Closed before main returns: at exit, libcrypto's own clean-up may already have run.
std::map<int, std::unique_ptr<Fixture>> fixtures;

Fixture& fixture(int count) {
    auto& slot = fixtures[count];
    if (!slot) slot = std::make_unique<Fixture>(count);
    return *slot;
}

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
    const int term_index = static_cast<int>(state.range(1));
    int page = static_cast<int>(state.range(2));
    auto method = static_cast<Method>(state.range(3));
    auto& f = fixture(count);
    const std::string& term = f.terms[static_cast<std::size_t>(term_index)];
    HistoryQuery q = query_for(f.store, term.c_str(), page);
    static const char* method_names[] = {"search_history", "general form", "floor"};
    std::string label = std::string(method_names[method]) + " \"" + term + "\" (" + term_kinds[term_index] +
                        ")" + (page ? " page 50" : " first page");

    std::uint64_t total = 0;
    if (method == engine_floor) {
        Floor floor(f.store.connection(), term.c_str());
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
                if (page && (term == 0 || term == 6)) continue;  // rare terms have no page 50
                for (int method : {store_search, engine_floor, general_form})
                    b->Args({count, term, page, method});
            }
        }
    }
}
BENCHMARK(BM_Search)->Apply(SearchArgs)->Unit(benchmark::kMillisecond);

// The console's report, then the worst store search of each length (the median of repetitions
// where there are any) beside the floor of the same term and page.
class WorstTermReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            int items = 0, term = 0, page = 0, method = 0;
            if (std::sscanf(run.run_name.args.c_str(), "items:%d/term:%d/page:%d/method:%d", &items, &term,
                            &page, &method) != 4)
                continue;
            Key key{items, term, page, method};
            if (median || !medians_.contains(key))
                times_[key] = {run.GetAdjustedRealTime(), run.report_label};
            if (median) medians_.insert(key);
        }
    }
    void Finalize() override {
        std::printf("\nWorst store search of each length (median real time):\n");
        for (int items : {10'000, 100'000}) {
            for (int length = 0; length < 3; ++length) {
                for (int page : {0, 50}) {
                    const Key* worst = nullptr;
                    for (const auto& [key, time] : times_) {
                        if (std::get<0>(key) != items || term_length_class(std::get<1>(key)) != length ||
                            std::get<2>(key) != page || std::get<3>(key) != store_search)
                            continue;
                        if (!worst || time.first > times_[*worst].first) worst = &key;
                    }
                    if (!worst) continue;
                    Key floor_key{items, std::get<1>(*worst), page, engine_floor};
                    auto floor = times_.find(floor_key);
                    std::printf("  %6d items, %-21s %-10s %9.2f ms   floor %9.2f ms   %s\n", items,
                                length_names[length], page ? "page 50" : "first page", times_[*worst].first,
                                floor != times_.end() ? floor->second.first : 0.0,
                                times_[*worst].second.c_str());
                }
            }
        }
        ConsoleReporter::Finalize();
    }

  private:
    using Key = std::tuple<int, int, int, int>;
    std::map<Key, std::pair<double, std::string>> times_;
    std::set<Key> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    WorstTermReporter reporter;
    return quorvel::bench::run_benchmarks(
        argc, argv, [] { fixtures.clear(); }, &reporter);
}
