/*
 * Fills encrypted history databases with made-up English and Chinese clipboard items and runs the
 * benchmarks that use them. A caller opens a store with open_for_bench(), fills it with
 * fill_history(), may then replace the recognised text of its images, and calls
 * refresh_search_index_fully() to bring the search index up to date. Everything random comes from
 * generators seeded by the caller, so within one build a seed gives the same rows again, as long
 * as the order of the draws is kept. Extras use a second generator and leave the basic sequence
 * alone. A failure while filling or indexing aborts the process.
 */
#include "corpus.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quorvel/model/item.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/reading.hpp"
#include "schema.hpp"
#include "store_fixture.hpp"

namespace quorvel::bench {
namespace {

// Words are drawn by index, so adding, removing or moving one changes the text that a given seed
// produces. The Chinese list also holds the common word that ItemExtras::apply() exchanges for
// grown_term.
const std::vector<std::string> english = {
    "the",     "of",       "and",    "to",        "in",       "is",       "for",      "that",
    "with",    "on",       "as",     "this",      "by",       "from",     "build",    "release",
    "meeting", "notes",    "please", "review",    "invoice",  "password", "server",   "config",
    "error",   "function", "return", "value",     "customer", "order",    "shipping", "address",
    "Monday",  "update",   "deploy", "Quarterly", "report",   "budget",   "https",    "example",
    "com",     "docs",     "api",    "token",     "cache",    "index"};
const std::vector<std::string> chinese = {"我们", "今天", "会议", "记录", "请",     "查看", "发票", "地址",
                                          "客户", "订单", "更新", "文档", "服务器", "配置", "错误", "历史",
                                          "项目", "复制", "粘贴", "时间", "下午",   "明天", "完成", "测试"};

// Call this straight after the failing SQLite call: the message is the connection's latest one,
// and another call on it may replace it.
[[noreturn]] void die(sqlite3* db, const char* what) {
    std::fprintf(stderr, "corpus: %s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
}

// English words are joined by spaces; Chinese ones run together, with a full-width comma after
// every ninth. Twenty Chinese words thus get commas after the 9th and the 18th. Zero words give an
// empty text.
std::string make_text(std::mt19937& rng, bool cjk, std::size_t words) {
    std::string text;
    const auto& vocabulary = cjk ? chinese : english;
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    for (std::size_t i = 0; i < words; ++i) {
        if (!cjk && i) text += ' ';
        text += vocabulary[pick(rng)];
        if (cjk && i % 9 == 8) text += "，";
    }
    return text;
}

}  // namespace

HistoryStore open_for_bench(const std::filesystem::path& path) {
    const char* setting = std::getenv("QUORVEL_BENCH_MEMORY_SECURITY");
    // Only the exact value "off" leads to the connection built by hand below; an unset variable or
    // another value gives the ordinary test store.
    if (!setting || std::string_view(setting) != "off") return testing::open_test_store(path);
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    HistoryStore store(db);
    std::string key = "PRAGMA key = \"x'" + key_to_hex(DatabaseKey(testing::test_key)) + "'\"";
    // The key has to be set before a statement touches the file, and switching the journal mode
    // already does.
    testing::exec_sql(store, key.c_str());
    testing::exec_sql(store,
                      "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA journal_mode = WAL");
    testing::exec_sql(store, store_detail::schema_script);
    return store;
}

namespace {

const char* const hosts[] = {"docs.example.com", "api.example.com", "shop.example.org", "cdn.example.net",
                             "wiki.example.org"};
// The lengths of these lists are repeated as plain numbers where apply() picks from them (5, 5 and
// 8), so change both together.
const char* const emoji_suffixes[] = {" 👍", " 🎉", " ok 👍", " 😀😀", " 🚀 launch"};
// Letters whose case folding is unusual: ß and ẞ against SS, the long s, the dotted and dotless i,
// and the Kelvin sign, which folds to a plain k. That sign is written as an escape because it
// looks like an ordinary K.
const char* const folding_suffixes[] = {" Straße",   " ſtraße", " 300 \u212a", " Kelvin",
                                        " İstanbul", " ıi",     " STRASSE",    " ẞ"};

// The extras of one item (see CorpusExtras), from their own sequence: the same number of draws
// for every item, so each item's extras depend only on its position.
struct ItemExtras {
    std::mt19937 rng;
    // The seed is altered so that this generator does not repeat the sequence fill_items() draws
    // from the same seed.
    explicit ItemExtras(std::uint32_t seed) : rng(seed ^ 0x9e3779b9u) {}

    void apply(int index, const CorpusExtras& extras, bool image, std::size_t words, std::string& text,
               std::string& kind) {
        std::uniform_int_distribution<int> per_mille(0, 999);
        int link = per_mille(rng), emoji = per_mille(rng), folding = per_mille(rng), marker = per_mille(rng),
            grown = per_mille(rng), upper = per_mille(rng);
        unsigned pick = rng();
        // An image leaves only after the draws above; leaving earlier would shift the extras of
        // the items behind it.
        if (image) return;
        // About 8 % of the items become links, which replace the whole text and take no suffixes.
        // A pick of 100 gives the first host, the path words "with" and "build", and the id 100.
        if (link < 80) {
            kind = "link";
            text = std::string("https://") + hosts[pick % 5] + "/" + english[pick % english.size()] + "/" +
                   english[(pick / 7) % english.size()] + "?id=" + std::to_string(pick % 100000);
            return;
        }
        // These tests are independent, so one text can collect several endings: about 2 %, 5 % and
        // 0.3 % of the items that reach them.
        if (upper < 20) text += " ERROR";
        if (emoji < 50) text += emoji_suffixes[pick % 5];
        if (folding < 3) text += folding_suffixes[pick % 8];
        // 1500 words is where the longest length class of fill_items() begins, so only those items
        // can get this term, about one in ten.
        if (words >= 1500 && marker < 100) text += std::string(" ") + long_items_term;
        // The new word takes the place of a common one, so that long items hold it many times, and
        // other items get it a few times.
        if (extras.grown_from >= 0 && index >= extras.grown_from && grown < 900) {
            static const std::string common = "项目";
            bool replaced = false;
            // The search goes on from the start of the replacement, so grown_term must not contain
            // the common word, or the loop would never end.
            for (std::size_t at = text.find(common); at != std::string::npos; at = text.find(common, at)) {
                text.replace(at, common.size(), grown_term);
                replaced = true;
            }
            // A text without the common word gets 1 to 5 copies at its end; a pick of 12 gives 3.
            for (unsigned n = replaced ? 0 : 1 + pick % 5; n > 0; --n) text += std::string(" ") + grown_term;
        }
    }
};

}  // namespace

namespace {

// The plain corpus (no extras) is what the other benchmarks measure.
void fill_items(HistoryStore& store, int count, std::uint32_t seed, const CorpusExtras* extras) {
    sqlite3* db = store.connection();
    ItemExtras extra(seed);
    // Ids, times and fingerprints count from here, so a later call can add items behind earlier
    // ones. With first = 1000, the first new id ends in 100000001000.
    const int first = extras ? extras->first : 0;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    const char* sources[][2] = {{"记事本", "notepad.exe"},
                                {"Visual Studio Code", "code.exe"},
                                {"Microsoft Edge", "msedge.exe"},
                                {"微信", "weixin.exe"},
                                {"Terminal", "windowsterminal.exe"}};
    const char* devices[] = {"书房的电脑", "LAPTOP-7Q2", "Pixel 8"};

    // One transaction for all rows spares a commit per insert, and a run that aborts midway leaves
    // none of them behind.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "begin");
    sqlite3_stmt* item = nullptr;
    sqlite3_stmt* ocr = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO items (id, text, kind, source, source_id, device, captured_at, created_at,"
            " favorite, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)",
            -1, &item, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(
            db, "INSERT INTO item_ocr (item_id, text, language, recognized_at) VALUES (?1, ?2, 'zh', 1)", -1,
            &ocr, nullptr) != SQLITE_OK) {
        die(db, "prepare");
    }
    // Spreads a rare term over about ten items: with 1000 items it falls on n = 3, 103, up to 903,
    // less those that are images. The minimum of 1 avoids a division by zero; below 40 items the
    // remainder never reaches 3, so no item gets it.
    int selective_every = std::max(1, count / 10);
    for (int n = 0; n < count; ++n) {
        const int i = first + n;
        bool cjk = percent(rng) < 40;
        int shape = percent(rng);
        // About 60 % of the items have 3 to 14 words, 37 % have 30 to 179, and 3 % have 1500 to
        // 4499. The draws here and below depend on their order, so a new one in between changes
        // the rest of the corpus.
        std::size_t words = shape < 60 ? 3 + rng() % 12 : shape < 97 ? 30 + rng() % 150 : 1500 + rng() % 3000;
        bool image = percent(rng) < 8;
        std::string text = image ? "图片 · 1920 × 1080" : make_text(rng, cjk, words);
        if (!image && n % selective_every == 3) text += " zqxwvj";
        if (!image && percent(rng) < 5) text += " 剪贴板";
        std::string kind = image ? "image" : "text";
        if (extras) extra.apply(i, *extras, image, words, text, kind);
        std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
        // Images share one text, so theirs is made from the id; texts get their position added, so
        // that two equal texts still differ.
        std::string fingerprint =
            image ? text_fingerprint(id) : text_fingerprint(text + "#" + std::to_string(i));
        auto& source = sources[rng() % 5];
        sqlite3_bind_text(item, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 3, kind.c_str(), -1, SQLITE_TRANSIENT);
        // The literals outlive the statement and can be bound without a copy, while the strings
        // built in this round are copied by SQLite.
        sqlite3_bind_text(item, 4, source[0], -1, SQLITE_STATIC);
        sqlite3_bind_text(item, 5, source[1], -1, SQLITE_STATIC);
        sqlite3_bind_text(item, 6, devices[rng() % 3], -1, SQLITE_STATIC);
        // Items lie one second apart, so their capture order follows their position.
        sqlite3_bind_int64(item, 7, 1'700'000'000'000LL + i * 1000LL);
        sqlite3_bind_int(item, 8, percent(rng) < 3 ? 1 : 0);
        sqlite3_bind_text(item, 9, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(item) != SQLITE_DONE) die(db, "insert item");
        // A statement must be reset before it can be bound again. Old bindings survive the reset,
        // which does no harm as each round binds every parameter.
        sqlite3_reset(item);
        if (image) {
            std::string recognised = make_text(rng, percent(rng) < 50, 5 + rng() % 40);
            sqlite3_bind_text(ocr, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ocr, 2, recognised.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(ocr) != SQLITE_DONE) die(db, "insert ocr");
            sqlite3_reset(ocr);
        }
    }
    sqlite3_finalize(item);
    sqlite3_finalize(ocr);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "commit");
}

}  // namespace

void fill_history(HistoryStore& store, int count, std::uint32_t seed) {
    fill_items(store, count, seed, nullptr);
}

// For the same seed and count the basic draws match those of the plain overload; the extras are
// laid over them.
void fill_history(HistoryStore& store, int count, std::uint32_t seed, const CorpusExtras& extras) {
    fill_items(store, count, seed, &extras);
}

// Stores new recognised text for every n-th image through save_ocr(), whereas fill_items() writes
// its rows directly. With every = 3 these are images 0, 3, 6 and so on; zero or less means each
// image.
void save_recognised_texts(HistoryStore& store, int every, std::uint32_t seed) {
    sqlite3* db = store.connection();
    std::vector<std::string> images;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM items WHERE kind = 'image' ORDER BY rowid", -1, &select,
                           nullptr) != SQLITE_OK) {
        die(db, "prepare");
    }
    // All ids are read and the query is closed before the first write, so no read is open on the
    // connection while saving. Row order ties the same draws to the same images.
    while (sqlite3_step(select) == SQLITE_ROW)
        images.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);

    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t i = 0; i < images.size(); i += static_cast<std::size_t>(std::max(every, 1))) {
        bool cjk = percent(rng) < 50;
        std::string text = make_text(rng, cjk, 5 + rng() % 40);
        if (percent(rng) < 20) text += " 剪贴板";
        OcrText ocr{current_ocr_engine_version, std::move(text), cjk ? "zh" : "en", 1'700'000'000'000LL};
        if (auto saved = save_ocr(store, images[i], ocr); !saved) {
            std::fprintf(stderr, "corpus: save_ocr: %s\n", saved.error().message.c_str());
            std::abort();
        }
    }
}

void refresh_search_index_fully(HistoryStore& store) {
    for (;;) {
        // Each call does a part of the work and tells whether more is left; a failure has to be
        // told apart from a plain "no more".
        auto more = refresh_search_index(store);
        if (!more) {
            std::fprintf(stderr, "corpus: refresh_search_index: %s\n", more.error().message.c_str());
            std::abort();
        }
        if (!*more) return;
    }
}

int run_benchmarks(int argc, char** argv, const std::function<void()>& close_stores,
                   benchmark::BenchmarkReporter* reporter) {
    benchmark::Initialize(&argc, argv);
    // Initialize() has taken out the flags it knows, so what remains is a mistake. Nothing has run
    // yet, and close_stores() is not called on this way out.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (reporter) {
        benchmark::RunSpecifiedBenchmarks(reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    // Called after the last benchmark, when none of them needs its store any more.
    close_stores();
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorvel::bench
