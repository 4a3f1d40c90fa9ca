// History search at 10k and 100k items, in an encrypted store opened as the program opens it:
// the store's search, the general LIKE-over-full-text form that defines its results, and the
// engine's own floor for the same answer, on the first page and, for the plain terms, on a page 50
// deep through the cursor (pages of 50). One image in ten has its recognised text stored through
// save_ocr, as a recognition stores it. The history holds links, emoji, mixed case and the letters
// that Unicode case folding takes for others (CorpusExtras); four fifths of it are written and the
// search index's upkeep run to the end, then the last fifth, which brings a word the history did
// not hold before, and the upkeep again, as the program's maintenance would.
//
// The terms are a rare one and the most frequent ones of the corpus in Latin and in CJK text for
// each length, and the worst kinds of everyday terms: common words with s or k (whose case fold
// is not one to one), URL parts, emoji, letters that fold with others, 40-character phrases, two
// words with a space, a word found only in long items, and the word that grew common after the
// first upkeep. At the end the worst store search of each length and of each kind is reported
// beside its floor. Every keystroke's search should answer within 50 ms at 100k items, and a term
// of three characters or more within 1.5 times its floor.
//
// The floor is what the engine needs at least, the faster of two ways: a bare trigram lookup of
// the items' own index (its count, for a term of three characters or more) or a plain scan of the
// items' texts with the same LIKE pattern, each followed by a page of 50 walked in time order along
// the recency index and read as the list shows it (or, for no more matches than two pages, their
// keys read and sorted).
// It leaves recognised texts, sources and devices out, so it is a lower bound.
//
// Last, the upkeep after every row of the 100k history changed: how long its longest transaction
// held the database (the most a capture waits for it), in how many steps, and in all.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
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

// The kinds of terms; the first three are the lengths of the plain terms.
enum Kind {
    one_char,
    two_chars,
    three_or_more,
    word_with_s,
    url_part,
    emoji,
    folding_letters,
    phrase_40,
    two_words,
    long_items,
    grown,
    most_frequent,
    kind_count
};
const char* const kind_names[kind_count] = {"1 character",
                                            "2 characters",
                                            "3 or more characters",
                                            "common word with s or k",
                                            "URL part",
                                            "emoji",
                                            "letters that fold",
                                            "40-character phrase",
                                            "two words, a space",
                                            "matches in long items",
                                            "grew after the upkeep",
                                            "most frequent char/pair"};

// Terms worked out from the corpus, by slot.
enum Slot {
    frequent_latin_char,
    frequent_cjk_char,
    frequent_latin_pair,
    frequent_cjk_pair,
    phrase_1,
    phrase_2,
    phrase_3,
    phrase_cjk,
    slot_count
};

struct Term {
    Kind kind;
    const char* text;  // nullptr: the slot's
    int slot = -1;
    bool plain = false;  // also a page 50 deep and the general form
    const char* label = "";
};

const std::vector<Term>& terms() {
    static const std::vector<Term> list = {
        {one_char, bench::one_char_term, -1, true, "rare 1 character"},
        {one_char, nullptr, frequent_latin_char, true, "most frequent Latin character"},
        {one_char, nullptr, frequent_cjk_char, true, "most frequent CJK character"},
        {two_chars, bench::two_char_term, -1, true, "2 characters"},
        {two_chars, nullptr, frequent_latin_pair, true, "most frequent Latin pair"},
        {two_chars, nullptr, frequent_cjk_pair, true, "most frequent CJK pair"},
        {three_or_more, bench::selective_term, -1, true, "selective"},
        {three_or_more, bench::common_term, -1, true, "common"},
        {three_or_more, bench::cjk_term, -1, true, "CJK"},
        {word_with_s, "password"},
        {word_with_s, "shipping"},
        {word_with_s, "notes"},
        {word_with_s, "address"},
        {word_with_s, "this"},
        {word_with_s, "token"},
        {url_part, "https://"},
        {url_part, "example.com"},
        {url_part, "docs.example.com/"},
        {url_part, "://api.example"},
        {url_part, "?id="},
        {emoji, "👍"},
        {emoji, "🎉"},
        {emoji, "ok 👍"},
        {emoji, "😀😀"},
        {emoji, "🚀 launch"},
        {folding_letters, "Straße"},
        {folding_letters, "KELVIN"},
        {folding_letters, "İstanbul"},
        {folding_letters, "ſ"},
        {phrase_40, nullptr, phrase_1},
        {phrase_40, nullptr, phrase_2},
        {phrase_40, nullptr, phrase_3},
        {phrase_40, nullptr, phrase_cjk},
        {two_words, "review the"},
        {two_words, "the invoice"},
        {two_words, "please review"},
        {two_words, "meeting notes"},
        {two_words, "order for"},
        {long_items, bench::long_items_term},
        {grown, bench::grown_term},
        {grown, "量"},
    };
    return list;
}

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

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::int32_t i = 0, size = static_cast<std::int32_t>(text.size()); i < size;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        out += static_cast<char32_t>(c < 0 ? 0xfffd : c);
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

// 40 characters of an item's text from the start of its second word (or, for CJK, its fifth
// character), from medium-sized texts spread over the history: three in Latin script, one in CJK.
std::array<std::string, 4> phrases_of(HistoryStore& store) {
    std::array<std::string, 4> out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(store.connection(),
                       "SELECT text FROM items WHERE kind = 'text' AND length(text) BETWEEN 200 AND 1000"
                       " ORDER BY rowid",
                       -1, &stmt, nullptr);
    // Some 16 texts apart, whatever the history's size.
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(store.connection(),
                       "SELECT count(*) FROM items WHERE kind = 'text' AND length(text) BETWEEN 200 AND 1000",
                       -1, &count, nullptr);
    sqlite3_step(count);
    const int stride = std::max(1, sqlite3_column_int(count, 0) / 16);
    sqlite3_finalize(count);
    int latin = 0, seen = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW && (latin < 3 || out[3].empty())) {
        if (++seen % stride != 0) continue;
        std::u32string text =
            code_points(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
        bool cjk = is_han(text[0]);
        std::size_t from = cjk ? 4 : text.find(U' ') + 1;
        if (from + 40 > text.size()) continue;
        std::u32string phrase = text.substr(from, 40);
        if (u_isUWhiteSpace(static_cast<UChar32>(phrase.back()))) continue;
        if (!cjk && latin < 3) {
            out[static_cast<std::size_t>(latin++)] = utf8_of(phrase);
        } else if (cjk && out[3].empty()) {
            out[3] = utf8_of(phrase);
        }
    }
    sqlite3_finalize(stmt);
    return out;
}

struct Fixture {
    testing::TempDir dir;
    HistoryStore store;
    std::array<std::string, slot_count> slots;
    explicit Fixture(int count) : store(bench::open_for_bench(dir / "history.sqlite3")) {
        const int before = count / 5 * 4;
        bench::fill_history(store, before, 7, {.first = 0, .grown_from = -1});
        bench::save_recognised_texts(store, 10);
        bench::refresh_search_index_fully(store);
        bench::fill_history(store, count - before, 8, {.first = before, .grown_from = before});
        bench::refresh_search_index_fully(store);
        auto frequent = most_frequent_terms(store);
        auto phrases = phrases_of(store);
        slots = {frequent[0], frequent[1], frequent[2], frequent[3],
                 phrases[0],  phrases[1],  phrases[2],  phrases[3]};
        // The store's answers are the general form's, page and total.
        for (std::size_t t = 0; t < terms().size(); ++t) {
            HistoryQuery q;
            q.text = text_of(t);
            q.limit = page_size;
            auto fast = search_history(store, q);
            auto general = testing::search_history_reference(store, q);
            if (!fast || !general || *fast != *general) {
                std::fprintf(stderr, "search_bench: the search of \"%s\" differs from the general form\n",
                             q.text.c_str());
                std::abort();
            }
        }
    }
    std::string text_of(std::size_t term) const {
        const Term& t = terms()[term];
        return t.text ? t.text : slots[static_cast<std::size_t>(t.slot)];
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
HistoryQuery query_for(HistoryStore& store, const std::string& term, int page) {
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

// The engine's floor (see the top of the file) in one of its two ways, with its statements
// prepared once.
class Floor {
  public:
    Floor(sqlite3* db, const std::string& term, bool indexed) : db_(db) {
        key_ = indexed ? "\"" + term + "\"" : like_pattern(term);
        prepare(&matches_, indexed ? "SELECT rowid FROM items_fts WHERE items_fts MATCH ?1"
                                   : "SELECT rowid FROM items WHERE text LIKE ?1 ESCAPE '\\'");
        prepare(&walk_,
                "SELECT rowid FROM items WHERE (captured_at, id) < (?1, ?2)"
                " ORDER BY captured_at DESC, id DESC");
        prepare(&key_of_, "SELECT captured_at, id FROM items WHERE rowid = ?1");
        // What a page shows of an item: the start of its text, its fields, its picture's size and
        // the names of its formats.
        prepare(&row_,
                "SELECT id, substr(text, 1, 240), kind, source, source_id, device, captured_at,"
                " created_at, favorite, fingerprint, a.width, a.height, a.byte_length,"
                " (SELECT json_group_array(name) FROM (SELECT f.name FROM item_formats f"
                " WHERE f.item_id = items.id ORDER BY f.name))"
                " FROM items LEFT JOIN item_assets a ON a.item_id = items.id WHERE items.rowid = ?1");
    }
    ~Floor() {
        for (sqlite3_stmt* s : {matches_, walk_, key_of_, row_}) sqlite3_finalize(s);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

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
    std::string key_;
    sqlite3_stmt* matches_ = nullptr;
    sqlite3_stmt* walk_ = nullptr;
    sqlite3_stmt* key_of_ = nullptr;
    sqlite3_stmt* row_ = nullptr;
    std::vector<std::int64_t> rows_;
    std::vector<std::int64_t> page_;
};

enum Method { store_search = 0, general_form = 1, floor_index = 2, floor_scan = 3 };
const char* const method_names[] = {"search_history", "general form", "floor (index)", "floor (scan)"};

void BM_Search(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    const auto term_index = static_cast<std::size_t>(state.range(1));
    int page = static_cast<int>(state.range(2));
    auto method = static_cast<Method>(state.range(3));
    auto& f = fixture(count);
    const std::string term = f.text_of(term_index);
    HistoryQuery q = query_for(f.store, term, page);
    const Term& t = terms()[term_index];
    std::string label = std::string(method_names[method]) + " \"" + term + "\" (" +
                        (*t.label ? t.label : kind_names[t.kind]) + ")" + (page ? " page 50" : " first page");

    std::uint64_t total = 0;
    if (method == floor_index || method == floor_scan) {
        Floor floor(f.store.connection(), term, method == floor_index);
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

// The terms' lengths, known before the fixtures are made where the term is written out; the
// terms worked out from the corpus are the most frequent characters and pairs (short) and the
// phrases (long).
bool three_or_more_characters(const Term& t) {
    if (t.text) return code_point_count(t.text) >= 3;
    return t.slot >= phrase_1;
}

void SearchArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"items", "term", "page", "method"});
    for (int count : {10'000, 100'000}) {
        for (std::size_t term = 0; term < terms().size(); ++term) {
            const Term& t = terms()[term];
            for (int page : {0, 50}) {
                if (page && (!t.plain || term == 0 || term == 6)) continue;  // rare terms have no page 50
                std::vector<Method> methods = {store_search, floor_scan};
                if (three_or_more_characters(t)) methods.push_back(floor_index);
                if (t.plain) methods.push_back(general_form);
                for (Method method : methods) b->Args({count, static_cast<std::int64_t>(term), page, method});
            }
        }
    }
}
BENCHMARK(BM_Search)->Apply(SearchArgs)->Unit(benchmark::kMillisecond);

// The upkeep after every row of the history changed: each of its steps run to the end as the
// program's maintenance runs them, while a trace of the connection times its transactions.
class TransactionTimes {
  public:
    explicit TransactionTimes(sqlite3* db) : db_(db) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_trace, this);
    }
    ~TransactionTimes() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    TransactionTimes(const TransactionTimes&) = delete;
    TransactionTimes& operator=(const TransactionTimes&) = delete;

    double longest_ms = 0;
    int count = 0;

  private:
    static int on_trace(unsigned type, void* self, void* p, void*) {
        auto& t = *static_cast<TransactionTimes*>(self);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (!sql) return 0;
        std::string_view text(sql);
        if (type == SQLITE_TRACE_STMT && text.starts_with("BEGIN")) {
            t.began_ = std::chrono::steady_clock::now();
            t.open_ = true;
        } else if (type == SQLITE_TRACE_PROFILE && t.open_ &&
                   (text.starts_with("COMMIT") || text.starts_with("ROLLBACK"))) {
            t.open_ = false;
            ++t.count;
            t.longest_ms = std::max(t.longest_ms, std::chrono::duration<double, std::milli>(
                                                      std::chrono::steady_clock::now() - t.began_)
                                                      .count());
        }
        return 0;
    }
    sqlite3* db_;
    bool open_ = false;
    std::chrono::steady_clock::time_point began_;
};

void BM_UpkeepAfterEveryRowChanged(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        testing::exec_sql(f.store, "UPDATE items SET text = text");
        state.ResumeTiming();
        TransactionTimes times(f.store.connection());
        bench::refresh_search_index_fully(f.store);
        state.counters["transactions"] = times.count;
        state.counters["longest_transaction_ms"] = times.longest_ms;
    }
}
BENCHMARK(BM_UpkeepAfterEveryRowChanged)
    ->ArgName("items")
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The console's report, then the worst store search of each length and of each kind (the median
// of repetitions where there are any) beside the floor of the same term and page, the faster of
// its two ways: the slowest one, and the one furthest from its floor where that is another.
class WorstTermReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            int items = 0, term = 0, page = 0, method = 0;
            if (std::sscanf(run.run_name.args.c_str(), "items:%d/term:%d/page:%d/method:%d", &items, &term,
                            &page, &method) != 4) {
                if (run.run_name.function_name.find("Upkeep") != std::string::npos) upkeep_.push_back(run);
                continue;
            }
            Key key{items, term, page, method};
            if (median || !medians_.contains(key))
                times_[key] = {run.GetAdjustedRealTime(), run.report_label};
            if (median) medians_.insert(key);
        }
    }
    void Finalize() override {
        std::printf("\nWorst store search of each length and kind (median real time) beside its floor:\n");
        for (int items : {10'000, 100'000}) {
            for (int kind = 0; kind < kind_count; ++kind) {
                for (int page : {0, 50}) report_worst(items, static_cast<Kind>(kind), page);
            }
        }
        for (const Run& run : upkeep_) {
            auto counter = [&](const char* name) {
                auto it = run.counters.find(name);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            std::printf(
                "\nUpkeep after every row of %s changed: %.0f ms in all, %.0f transactions, the longest"
                " %.1f ms\n",
                run.run_name.args.c_str(), run.GetAdjustedRealTime(), counter("transactions"),
                counter("longest_transaction_ms"));
        }
        ConsoleReporter::Finalize();
    }

  private:
    using Key = std::tuple<int, int, int, int>;

    bool in_kind(int term, Kind kind) const {
        const Term& t = terms()[static_cast<std::size_t>(term)];
        if (kind == most_frequent) return t.slot >= frequent_latin_char && t.slot <= frequent_cjk_pair;
        return t.kind == kind;
    }

    // The faster of the floor's two ways for the store search `key`, 0 without one.
    double floor_of(const Key& key) const {
        double floor = 0;
        for (Method method : {floor_index, floor_scan}) {
            auto it = times_.find(Key{std::get<0>(key), std::get<1>(key), std::get<2>(key), method});
            if (it != times_.end() && (floor == 0 || it->second.first < floor)) floor = it->second.first;
        }
        return floor;
    }

    void print(int items, Kind kind, int page, const Key& key, const char* why) const {
        const double time = times_.at(key).first, floor = floor_of(key);
        std::printf("  %6d items, %-24s %-10s %-9s %9.2f ms   floor %9.2f ms  (%5.2fx)   %s\n", items,
                    kind_names[kind], page ? "page 50" : "first page", why, time, floor,
                    floor > 0 ? time / floor : 0.0, times_.at(key).second.c_str());
    }

    // The slowest store search of the kind, and, where another term is further from its floor,
    // that one too.
    void report_worst(int items, Kind kind, int page) const {
        const Key* slowest = nullptr;
        const Key* furthest = nullptr;
        double furthest_ratio = 0;
        for (const auto& [key, time] : times_) {
            if (std::get<0>(key) != items || !in_kind(std::get<1>(key), kind) || std::get<2>(key) != page ||
                std::get<3>(key) != store_search)
                continue;
            if (!slowest || time.first > times_.at(*slowest).first) slowest = &key;
            if (const double floor = floor_of(key); floor > 0 && time.first / floor > furthest_ratio) {
                furthest = &key;
                furthest_ratio = time.first / floor;
            }
        }
        if (!slowest) return;
        print(items, kind, page, *slowest, "slowest");
        if (furthest && furthest != slowest) print(items, kind, page, *furthest, "furthest");
    }

    std::map<Key, std::pair<double, std::string>> times_;
    std::set<Key> medians_;
    std::vector<Run> upkeep_;
};

}  // namespace

int main(int argc, char** argv) {
    WorstTermReporter reporter;
    return quorvel::bench::run_benchmarks(
        argc, argv, [] { fixtures.clear(); }, &reporter);
}
