// The search against a plain scan: on a history of a few thousand items (long texts, every case,
// the letters that Unicode case folding takes for ASCII ones or for each other, CJK, emoji), every
// generated search text of every length, with every filter and through its cursors, answers
// exactly the items, order, cursor and total that the LIKE condition over every item gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quorvel/store/reading.hpp"
#include "search.hpp"
#include "search_reference.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"

// A namespace of its own: the test sources are built together.
namespace quorvel::search_differential {
namespace {

using namespace testing;

// Words from which texts are made: ASCII words full of s and k in every case, the characters
// the index folds onto them (long s, Kelvin sign) and onto each other (ß and ẞ, dotted and dotless
// i, É and é, the three sigmas), CJK, emoji (one with a skin tone), a letter beyond the Basic
// Multilingual Plane with its other case, LIKE's special characters, and a link.
const std::vector<std::string> words = {"notes",       "Notes",       "NOTES",
                                        "desk",        "Desk",        "kiosk",
                                        "KIOSK",       "ask",         "task",
                                        "sks",         "SKS",         "stress",
                                        "Kelvin",      "KELVIN",      "kelvin",
                                        "\u212aelvin", "\u212a",      "ſ",
                                        "ſtraße",      "Straße",      "STRASSE",
                                        "strasse",     "ß",           "ẞ",
                                        "İstanbul",    "istanbul",    "ı",
                                        "i",           "I",           "İ",
                                        "Éclair",      "éclair",      "CAFÉ",
                                        "café",        "σοφία",       "ΣΟΦΊΑ",
                                        "λόγος",       "剪贴板",      "历史",
                                        "量子",        "项目",        "会议记录",
                                        "😀",           "🚀",           "👍🏽",
                                        "\U00010400",  "\U00010428",  "50%",
                                        "a_b",         "back\\slash", "https://example.com/path?q=s_k%20",
                                        "meeting",     "the",         "invoice",
                                        "marmalade",   "x",           "zq",
                                        "ok",          "Ok",          "sk",
                                        "ks"};

std::string random_text(std::mt19937& rng, int count) {
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> gap(0, 5);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += words[pick(rng)];
        int g = gap(rng);
        text += g == 0 ? "" : g == 1 ? "\n" : " ";
    }
    return text;
}

// The code points of valid UTF-8, each as its bytes.
std::vector<std::string> characters_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t size = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        out.push_back(text.substr(i, size));
        i += size;
    }
    return out;
}

// A search text of `length` characters: mostly a piece of a stored text with its letters'
// case changed here and there and some letters swapped for one the index folds with them (so
// that it matches in LIKE's eyes or only in the index's); otherwise characters drawn at random.
std::string generated_term(std::mt19937& rng, const std::vector<std::string>& texts, std::size_t length) {
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<std::string> chars;
    if (percent(rng) < 80) {
        std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
        for (int tries = 0; tries < 50 && chars.size() < length; ++tries) {
            auto all = characters_of(texts[pick(rng)]);
            if (all.size() < length) continue;
            std::uniform_int_distribution<std::size_t> from(0, all.size() - length);
            std::size_t at = from(rng);
            chars.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                         all.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
    }
    if (chars.size() != length) {
        auto pool =
            characters_of(words[0] + "kKſ\u212aßẞıİéÉσςΣ剪量😀👍🏽\U00010400 %_\\");
        std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
        chars.clear();
        for (std::size_t i = 0; i < length; ++i) chars.push_back(pool[pick(rng)]);
    }
    static const std::vector<std::pair<std::string, std::string>> swaps = {
        {"s", "ſ"}, {"ſ", "s"}, {"k", "\u212a"}, {"\u212a", "k"}, {"ß", "ẞ"}, {"ẞ", "ß"},
        {"i", "ı"}, {"I", "İ"}, {"é", "É"},      {"É", "é"},      {"σ", "ς"}, {"Σ", "σ"}};
    std::string term;
    for (std::string& c : chars) {
        int roll = percent(rng);
        if (c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0])) && roll < 15) {
            c[0] = static_cast<char>(c[0] ^ 0x20);
        } else if (roll < 20) {
            for (const auto& [from, to] : swaps) {
                if (c == from) {
                    c = to;
                    break;
                }
            }
        }
        term += c;
    }
    return term;
}

struct Key {
    std::int64_t captured_at = 0;
    std::string id;
};

// Every matching item's key, newest first: the general condition, read once for all pages.
std::vector<Key> scanned(HistoryStore& store, const HistoryQuery& query) {
    auto plan = store_detail::plan_search(store.connection(), query);
    EXPECT_TRUE(plan) << plan.error().message;
    if (!plan) return {};
    auto stmt = sqlite::Statement::prepare(
        store.connection(), std::string("SELECT items.captured_at, items.id FROM items WHERE ") +
                                reference_condition + " ORDER BY items.captured_at DESC, items.id DESC");
    EXPECT_TRUE(stmt);
    store_detail::bind_condition(*stmt, *plan);
    std::vector<Key> keys;
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step()) {
        Key& k = keys.emplace_back();
        EXPECT_TRUE(stmt->read_row(k.captured_at, k.id));
    }
    return keys;
}

// The search's pages from the first, through the cursors it hands out (a few pages), then from a
// cursor in the middle of the matches: each holds exactly the scan's items after its cursor, its
// total and its next cursor. Every few queries, the pages are also compared item for item with the
// general statements. Returns the number of matches.
std::size_t expect_as_scanned(HistoryStore& store, HistoryQuery q, const std::string& label,
                              bool whole_items) {
    const std::vector<Key> keys = scanned(store, q);
    const auto size = static_cast<std::size_t>(q.limit.value_or(default_page_size));
    auto expect_page = [&](const HistoryQuery& at, std::size_t from, const std::string& where) {
        auto page = search_history(store, at);
        ASSERT_TRUE(page) << label << where << ": " << page.error().message;
        EXPECT_EQ(page->total, keys.size()) << label << where;
        std::vector<std::string> ids, expected;
        for (const auto& item : page->items) ids.push_back(item.id);
        for (std::size_t i = from; i < std::min(keys.size(), from + size); ++i)
            expected.push_back(keys[i].id);
        ASSERT_EQ(ids, expected) << label << where;
        std::optional<HistoryCursor> next;
        if (from + size < keys.size())
            next = HistoryCursor{keys[from + size - 1].captured_at, keys[from + size - 1].id};
        ASSERT_EQ(page->next_cursor, next) << label << where;
        if (whole_items) {
            auto reference = search_history_reference(store, at);
            ASSERT_TRUE(reference) << label << where;
            ASSERT_EQ(*page, *reference) << label << where;
        }
    };
    std::size_t from = 0;
    for (int n = 0; n < 3 && !::testing::Test::HasFatalFailure(); ++n) {
        expect_page(q, from, " page " + std::to_string(n));
        from += size;
        if (from >= keys.size()) break;
        q.before = HistoryCursor{keys[from - 1].captured_at, keys[from - 1].id};
    }
    if (keys.size() > 2 && !::testing::Test::HasFatalFailure()) {
        // Past the middle match: a cursor of one of the matches, as a page boundary could give.
        std::size_t middle = keys.size() / 2;
        q.before = HistoryCursor{keys[middle].captured_at, keys[middle].id};
        expect_page(q, middle + 1, " from the middle");
    }
    return keys.size();
}

class SearchDifferentialTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        store = new HistoryStore(open_test_store(*dir / "history.sqlite3"));
        std::mt19937 rng(20270104);
        insert_group(*store, "group-a", "a");
        const char* sources[] = {"Visual Studio Code", "Kalender", "记事本", "Sſ"};
        const char* devices[] = {"desk", "KIOSK-\u212a", "书房", "laptop"};
        auto add = [&](int from, int to) {
            exec_sql(*store, "BEGIN");
            for (int i = from; i < to; ++i) {
                std::string id = "item-" + std::to_string(100000 + i);
                const bool image = i % 23 == 0;
                // Long items throughout, some of them far longer than a page of the database.
                const int count = i % 41 == 0 ? 600 + i % 900 : 1 + i % 13;
                std::string text = image ? "图片 · 2 × 2" : random_text(rng, count);
                texts.push_back(text);
                insert_item(*store,
                            {.id = id,
                             .text = text,
                             .kind = image ? "image" : (i % 17 == 0 ? "link" : "text"),
                             .source = sources[i % 4],
                             .source_id = "src" + std::to_string(i % 3),
                             .device = devices[(i / 5) % 4],
                             .captured_at = 1000 + i / 3,  // ties on purpose
                             .favorite = i % 11 == 0,
                             .fingerprint = "fp-" + id,
                             .deleted_at = i % 29 == 0 ? std::optional<std::int64_t>(5) : std::nullopt});
                if (image || i % 31 == 0) {
                    std::string ocr = random_text(rng, 4 + i % 20);
                    texts.push_back(ocr);
                    insert_ocr(*store, id, ocr);
                }
                if (i % 7 == 0) link_group(*store, id, "group-a");
            }
            exec_sql(*store, "COMMIT");
        };
        add(0, 2600);
        for (int step = 0; step < 100000; ++step) {
            auto more = refresh_search_index(*store);
            ASSERT_TRUE(more) << more.error().message;
            if (!*more) break;
        }
        // Rows the bitmaps no longer vouch for, and rows beyond them.
        exec_sql(*store, "UPDATE items SET text = text || ' ſ KELVIN 😀' WHERE rowid % 37 = 0");
        exec_sql(*store, "UPDATE items SET source = 'ſource' WHERE rowid % 43 = 0");
        exec_sql(*store, "DELETE FROM items WHERE rowid % 53 = 0");
        add(2600, 3000);
    }
    static void TearDownTestSuite() {
        delete store;
        delete dir;
    }

    // The queries of one search text: the whole history, and one of the filters or a source or
    // device, with page sizes from one item to the largest.
    // Whether the text matches anything in the whole history.
    bool expect_text(const std::string& text, std::mt19937& rng, bool whole_items) {
        static const std::uint64_t sizes[] = {1, 7, 60, 100};
        std::uniform_int_distribution<std::size_t> pick_size(0, 3), pick_scope(0, 6);
        HistoryQuery q;
        q.text = text;
        q.limit = sizes[pick_size(rng)];
        const bool found =
            expect_as_scanned(*store, q, "text '" + shown_text(text) + "' all", whole_items) > 0;
        switch (pick_scope(rng)) {
            case 0:
                q.filter = "saved";
                break;
            case 1:
                q.filter = "image";
                break;
            case 2:
                q.filter = "link";
                break;
            case 3:
                q.filter = "group-a";
                break;
            case 4:
                q.source = "src1";
                break;
            case 5:
                q.device = "desk";
                break;
            default:
                q.source = "src2";
                q.device = "书房";
                break;
        }
        q.limit = sizes[pick_size(rng)];
        expect_as_scanned(*store, q,
                          "text '" + shown_text(text) + "' " + q.filter + " " + q.source.value_or("") + " " +
                              q.device.value_or(""),
                          whole_items);
        return found;
    }

    // Search texts of every length from one character to more than a long phrase, and the
    // characters and pairs that are hardest for the index.
    std::vector<std::string> search_texts(std::mt19937& rng, int per_length) {
        std::vector<std::string> out = {
            "s",  "S",    "ſ",    "k",        "K",          "\u212a",     "ß",
            "ẞ",  "i",    "I",    "ı",        "İ",          "é",          "É",
            "σ",  "ς",    "😀",    "👍🏽", "\U00010400", "%",          "_",
            "\\", "ss",   "sk",   "Sk",       "ſs",         "kk",         "e ",
            " s", "量子", "剪贴", "ok",       "https://",   "notes desk", "meeting notes"};
        for (std::size_t length = 1; length <= 48; ++length) {
            for (int n = 0; n < (length <= 12 ? per_length : 1); ++n)
                out.push_back(generated_term(rng, texts, length));
        }
        for (std::size_t length : {64, 120, 300}) out.push_back(generated_term(rng, texts, length));
        return out;
    }

    static inline TempDir* dir = nullptr;
    static inline HistoryStore* store = nullptr;
    static inline std::vector<std::string> texts;
};

TEST_F(SearchDifferentialTest, EverySearchAnswersWhatAPlainScanAnswers) {
    std::mt19937 rng(7);
    std::size_t n = 0, found = 0;
    const auto all = search_texts(rng, 3);
    for (const std::string& text : all) {
        found += expect_text(text, rng, n++ % 8 == 0);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(found, all.size() * 2 / 3) << "most texts are found";
}

// The same while the bitmaps of the characters the index folds with others are being made anew
// (as for another engine's folding): the candidates are then checked without their help.
TEST_F(SearchDifferentialTest, EverySearchAnswersWhatAPlainScanAnswersWhileTheBitmapsAreRenewed) {
    exec_sql(*store, "UPDATE search_bitmap_sweep SET folding = 1");
    std::mt19937 rng(8);
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : search_texts(rng, 1)) {
            expect_text(text, rng, false);
            if (HasFatalFailure()) return;
        }
        // Part of the way through.
        for (int step = 0; step < 3; ++step) ASSERT_TRUE(refresh_search_index(*store));
    }
}

}  // namespace
}  // namespace quorvel::search_differential
