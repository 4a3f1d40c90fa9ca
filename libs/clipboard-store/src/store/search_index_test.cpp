#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>

#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/migration.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "search.hpp"
#include "search_bitmaps.hpp"
#include "search_chunks.hpp"
#include "search_folding.hpp"
#include "search_reference.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// Pieces from which the corpus texts are drawn: ASCII in both cases, CJK, LIKE's special
// characters, characters whose Unicode case folding differs from ASCII folding, and spaces.
const std::vector<std::string> pieces = {
    "Hello",  "hello",   "HELLO",  "wOrLd",  "abc",   "ABC",    "ab",   "a",    "50%", "5",    "0",
    "%",      "_",       "a_b",    "\\",     "\\%",   "剪贴板", "历史", "剪",   "贴",  "発票", "中文",
    "Straße", "STRASSE", "Kelvin", "\u212a", "ſ",     "É",      "é",    " ",    "  ",  "\t",   "-",
    "x",      "y",       "z",      "12345",  "\"q\"", "*",      "^",    "NEAR", "OR",  "😀"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
    std::uniform_int_distribution<std::size_t> count(0, max_pieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    return text;
}

// Every page of the query, through the store and through the general form, walked by the cursor
// each hands out; the two must agree on every page.
void expect_same_pages(HistoryStore& store, HistoryQuery q, const std::string& label) {
    for (int page = 0; page < 1000; ++page) {
        auto fast = search_history(store, q);
        auto reference = search_history_reference(store, q);
        ASSERT_TRUE(fast) << label << ": " << fast.error().message;
        ASSERT_TRUE(reference) << label << ": " << reference.error().message;
        ASSERT_EQ(*fast, *reference) << label << " page " << page << " total " << fast->total << " vs "
                                     << reference->total;
        if (!fast->next_cursor) return;
        q.before = fast->next_cursor;
    }
    FAIL() << label << ": too many pages";
}

// Runs the upkeep of the search bitmaps until it has nothing left to do.
void refresh_fully(HistoryStore& store) {
    for (int step = 0; step < 100000; ++step) {
        auto more = refresh_search_index(store);
        ASSERT_TRUE(more) << more.error().message;
        if (!*more) return;
    }
    FAIL() << "the upkeep never ends";
}

// Computes the search bitmaps of every row, with grams chosen from what the store now holds.
void seal_search_bitmaps(HistoryStore& store) {
    refresh_fully(store);
    ASSERT_GT(query_int(store, "SELECT count(*) FROM search_dictionary"), 0);
}

// The text of a gram, for the grams made of characters that UTF-8 can write.
std::optional<std::string> text_of_gram(store_detail::Gram gram) {
    std::string text;
    for (auto c : {static_cast<std::uint32_t>(gram >> 32), static_cast<std::uint32_t>(gram)}) {
        if (c == 0) continue;
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
        char bytes[4];
        int size = 0;
        if (c < 0x80) {
            bytes[size++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[size++] = static_cast<char>(0xc0 | c >> 6);
            bytes[size++] = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            bytes[size++] = static_cast<char>(0xe0 | c >> 12);
            bytes[size++] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
            bytes[size++] = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            bytes[size++] = static_cast<char>(0xf0 | c >> 18);
            bytes[size++] = static_cast<char>(0x80 | (c >> 12 & 0x3f));
            bytes[size++] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
            bytes[size++] = static_cast<char>(0x80 | (c & 0x3f));
        }
        text.append(bytes, static_cast<std::size_t>(size));
    }
    return text;
}

// Every gram that has bitmaps, as a search text, the ones found in the most items first.
std::vector<std::string> bitmap_gram_texts(HistoryStore& store) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    auto stmt =
        sqlite::Statement::prepare(store.connection(), "SELECT gram FROM search_dictionary ORDER BY gram");
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step()) {
        auto text = text_of_gram(static_cast<store_detail::Gram>(stmt->int64(0).value()));
        if (!text) continue;
        HistoryQuery q;
        q.text = *text;
        found.emplace_back(search_history(store, q).value().total, *text);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> texts;
    for (auto& [count, text] : found) texts.push_back(std::move(text));
    return texts;
}

// An item row at a rowid of its own choosing, so that a small corpus spans several chunks of the
// bitmaps; the rows written after it follow on from there.
void insert_item_at(HistoryStore& store, std::int64_t rowid, const std::string& id, const std::string& text) {
    exec_sql(store, ("INSERT INTO items (rowid, id, text, kind, source, source_id, device, captured_at,"
                     " created_at, favorite, fingerprint) VALUES (" +
                     std::to_string(rowid) + ", '" + id + "', '" + text +
                     "', 'text', 'abc', 'src1', 'desk', 7, 7, 0, 'fp-" + id + "')")
                        .c_str());
}

// One store filled once for a whole suite: the searches only read it.
template <typename Suite>
class SharedStoreSuite : public ::testing::Test {
  protected:
    static void open_shared_store() {
        dir = new TempDir();
        store = new HistoryStore(open_test_store(*dir / "history.sqlite3"));
    }
    static void TearDownTestSuite() {
        delete store;
        delete dir;
    }

    static inline TempDir* dir = nullptr;
    static inline HistoryStore* store = nullptr;
};

class SearchIndexTest : public SharedStoreSuite<SearchIndexTest> {
  protected:
    static void SetUpTestSuite() {
        open_shared_store();
        std::mt19937 rng(20261215);
        const char* sources[] = {"Visual Studio Code", "记事本", "Terminal_50%", "abc"};
        const char* devices[] = {"desk", "书房的笔记本", "LAPTOP", "a\\b"};
        insert_group(*store, "group-1", "g");
        for (int i = 0; i < 600; ++i) {
            // Three chunks of the bitmaps, and a row below zero, which no bitmap describes.
            if (i == 200)
                insert_item_at(*store, store_detail::bitmap_chunk_rows + 500, "spacer-1", "spacer e");
            if (i == 400)
                insert_item_at(*store, 2 * store_detail::bitmap_chunk_rows + 7, "spacer-2", "Spacer 历史");
            if (i == 450) insert_item_at(*store, -5, "spacer-3", "below zero e");
            // The newest rows come after the bitmaps were computed: they lie beyond them.
            if (i == 560) seal_search_bitmaps(*store);
            std::string id = "item-" + std::to_string(10000 + i);
            bool image = i % 7 == 0;
            bool long_text = i % 50 == 0;
            ItemRow row{.id = id,
                        .text = image ? "图片 · 2 × 2" : random_text(rng, long_text ? 400 : 6),
                        .kind = image ? "image" : (i % 11 == 0 ? "link" : "text"),
                        .source = sources[i % 4],
                        .source_id = std::string("src") + std::to_string(i % 3),
                        .device = devices[(i / 3) % 4],
                        .captured_at = i / 3,  // ties on purpose
                        .favorite = i % 5 == 0,
                        .fingerprint = "fp-" + id,
                        .deleted_at = i % 13 == 0 ? std::optional<std::int64_t>(5) : std::nullopt};
            insert_item(*store, row);
            if (image || i % 17 == 0) insert_ocr(*store, id, random_text(rng, 8));
            if (i % 9 == 0) link_group(*store, id, "group-1");
        }
        // Rows whose bitmaps no longer hold: texts, sources, devices and recognised texts changed,
        // rows gone, and a row written at a gone row's rowid.
        exec_sql(*store, "UPDATE items SET text = text || ' e 历史 😀' WHERE rowid % 37 = 0");
        exec_sql(*store, "UPDATE items SET source = 'Zz', device = 'desk' WHERE rowid % 41 = 0");
        exec_sql(*store, "UPDATE item_ocr SET text = 'ocr e ' || text WHERE rowid % 3 = 0");
        exec_sql(*store, "DELETE FROM items WHERE rowid % 53 = 0 AND rowid < 600");
        insert_item_at(*store, 53, "reused", "reused rowid e");
        exec_sql(*store, "UPDATE items SET favorite = 1 - favorite WHERE rowid % 29 = 0");
        ASSERT_GT(query_int(*store, "SELECT count(*) FROM search_stale_rows"), 20);
    }
};

TEST_F(SearchIndexTest, IndexedSearchGivesExactlyTheGeneralResults) {
    const char* texts[] = {"",
                           " ",
                           "a",
                           "A",
                           "ab",
                           "5",
                           "%",
                           "_",
                           "\\",
                           "50",
                           "剪",
                           "剪贴",
                           "é",
                           "\u212a",
                           "abc",
                           "ABC",
                           "hello",
                           "HeLLo",
                           "Hello world",
                           "50%",
                           "a_b",
                           "\\%",
                           "剪贴板",
                           "历史剪",
                           "Straße",
                           "strasse",
                           "kelvin",
                           "\u212aelvin",
                           "ſtr",
                           "Éé",
                           "\"q\"",
                           "\"",
                           "*OR*",
                           "NEAR",
                           "Studio",
                           "笔记本",
                           "LAPTOP",
                           "laptop",
                           "a\\b",
                           "12345",
                           "图片 ·",
                           "😀😀x",
                           "nothing-like-this",
                           "  hello  "};
    const char* filters[] = {"all", "saved", "image", "link", "group-1"};
    for (const char* text : texts) {
        for (const char* filter : filters) {
            HistoryQuery q;
            q.text = text;
            q.filter = filter;
            q.limit = 25;
            expect_same_pages(*store, q, std::string("text '") + text + "' filter " + filter);
        }
        HistoryQuery q;
        q.text = text;
        q.source = "src1";
        q.device = "desk";
        expect_same_pages(*store, q, std::string("text '") + text + "' source+device");
    }
}

// Every character and pair that has bitmaps (the corpus's most frequent ones: ASCII in both cases,
// CJK, emoji, spaces inside pairs), in every filter and with a source and a device, and in upper
// case, gives exactly what the general form gives: over rows the bitmaps describe, stale rows,
// rows beyond them and below zero, in three chunks.
TEST_F(SearchIndexTest, FrequentCharactersAndPairsGiveExactlyTheGeneralResults) {
    auto all = bitmap_gram_texts(*store);
    ASSERT_GT(all.size(), 20u);
    // The most frequent grams, and the most frequent ones holding a character beyond ASCII.
    std::vector<std::string> texts;
    std::size_t wide = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool ascii = std::all_of(all[i].begin(), all[i].end(), [](char c) { return (c & 0x80) == 0; });
        if (i < 24 || (!ascii && wide++ < 16)) texts.push_back(all[i]);
    }
    bool cjk = false, pair = false;
    std::string listed;
    for (const std::string& text : texts) {
        auto lead = static_cast<unsigned char>(text[0]);
        cjk |= lead >= 0xe3 && lead <= 0xe9;  // the three-byte forms of CJK ideographs and kana
        pair |= text.size() == 2 && text[0] != text[1];
        listed += " '" + shown_text(text) + "'";
    }
    EXPECT_TRUE(cjk && pair) << "the corpus's frequent grams cover CJK and pairs:" << listed;
    for (const std::string& gram : texts) {
        std::string upper = gram;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& text : {gram, upper}) {
            for (const char* filter : {"all", "saved", "image", "link", "group-1"}) {
                HistoryQuery q;
                q.text = text;
                q.filter = filter;
                q.limit = 100;
                expect_same_pages(*store, q, "text '" + shown_text(text) + "' filter " + filter);
            }
            HistoryQuery q;
            q.text = text;
            q.source = "src1";
            q.device = "desk";
            expect_same_pages(*store, q, "text '" + shown_text(text) + "' source+device");
            if (HasFatalFailure()) return;
        }
    }
}

// --- Adversarial rows ---------------------------------------------------------------------------

// A change of an item's text through the store's text edits: "save" with its text, or "undo".
struct Edit {
    std::string action;
    std::optional<std::string> text;
};

struct Row {
    std::string id;
    std::string text;
    std::string source = "记事本";
    std::string device = "desk";
    std::optional<std::string> ocr;
    std::string kind = "text";
    bool deleted = false;
    bool favorite = false;
    bool grouped = false;
    std::string source_id = "notepad.exe";
    // Recognised texts stored one after the other through save_ocr, which also makes each one's
    // title the item's text.
    std::vector<std::string> saved_ocr = {};
    // Edits made through the store after the row is written.
    std::vector<Edit> edits = {};
};

// Rows that the index and LIKE could read differently: zero characters before, inside and after
// a match and in every indexed column, characters that Unicode case folding takes for ASCII
// letters (long s, Kelvin sign) or for each other (É and é), invalid UTF-8 of several kinds (one
// that the index's four-byte form takes for an emoji), tombstones, equal times, matches only in
// the source, the device or the recognised text, LIKE's special characters and quotes, the end
// marker itself, and texts written by the store's own writers of recognised text and of edits. Newer than all
// of them, 200 rows of filler, so that the matches of most texts lie far down the recency order.
const std::vector<Row>& adversarial_rows() {
    static const std::vector<Row> rows = [] {
        using namespace std::string_literals;
        std::vector<Row> r = {
            {"zero-inside", "ab\0cd zq9"s},
            {"zero-before", "\0zq9 hidden"s},
            {"zero-after", "zq9 visible\0 tail"s},
            {"zero-source", "plain one", "src\0zq9"s},
            {"zero-device", "plain two", "记事本", "de\0vzq9"s},
            {"zero-ocr", "图片 · 1 × 1", "画图", "desk", "识别zq9\0隐藏文字"s, "image"},
            {"long-s", "ſtraße zq9"},
            {"kelvin", "KELVIN \u212a zq9"},
            {"strasse", "Straße STRASSE strasse"},
            {"cafe-upper", "CAFÉ"},
            {"cafe-lower", "café"},
            {"e-acute", "Éé"},
            {"bad-ff", "\xff\xfezq9"},
            {"bad-end", "ab\xc3"},
            {"bad-cut", "\xe4\xb8zq9"},
            {"bad-continuation",
             "\x80"
             "abc"},
            {"bad-beyond", "\xf4\x90\x80\x80 beyond"},
            {"bad-overlong", "\xc0\xaf/x"},
            {"bad-surrogate", "\xed\xa0\x80 sur"},
            {"bad-emoji-alias", "\xf8\xa1\xbd\x98\x80 alias"},
            {"emoji", "real 😀 emoji"},
            {"euro", "\xe2\x82\xac€uro"},
            {"nonchar", "x\uffffy\ufffd\ufffe"},
            {"tomb", "zq9 tombstone", "记事本", "desk", std::nullopt, "text", true},
            {"tomb-ocr", "图片 · 3 × 3", "画图", "desk", "zq9 ocr tomb", "image", true},
            {"tie-a", "tie zq9"},
            {"tie-b", "tie zq9"},
            {"tie-c", "tie ZQ9"},
            {"source-only", "x", "源zq9"},
            {"device-only", "y", "记事本", "设备zq9"},
            {"ocr-only", "图片", "画图", "desk", "only zq9 in ocr", "image"},
            {"percent", "100% sure"},
            {"underscore", "a_b c"},
            {"backslash", "back\\slash"},
            {"quotes", "it's \"quoted\""},
            {"specials", "50%_\\"},
            {"axb", "axb"},
            {"marker", "\x01 marker \x01"},
            {"marker-end", "end\x01"},
            {"hello-1", "Hello"},
            {"hello-2", "hello world"},
            {"hello-3", "HELLO"},
            {"long", std::string(3000, 'w') + " needle"},
            {"fav", "fav zq9", "记事本", "desk", std::nullopt, "text", false, true},
            {"link", "https://zq9.example", "记事本", "desk", std::nullopt, "link"},
            {"grouped", "grouped zq9", "记事本", "desk", std::nullopt, "text", false, false, true},
            {"other-source", "zq9 elsewhere", "Terminal", "LAPTOP", std::nullopt, "text", false, false, false,
             "terminal.exe"},
            // The second text replaces the first, in the recognised text and in the title; its
            // title holds a zero character.
            {"ocr-saved",
             "图片 · 4 × 4",
             "画图",
             "desk",
             std::nullopt,
             "image",
             false,
             false,
             false,
             "mspaint.exe",
             {"first ocrword zq9", "saved  zq9\n识别\0隐藏 tail"s}},
            // Found only in the recognised text: the title keeps its first 60 characters.
            {"ocr-saved-deep",
             "图片 · 5 × 5",
             "画图",
             "desk",
             std::nullopt,
             "image",
             false,
             false,
             false,
             "mspaint.exe",
             {std::string(70, 'q') + " deep zq9"}},
            // White space only: no title, the caption stays.
            {"ocr-saved-blank",
             "图片 · 6 × 6",
             "画图",
             "desk",
             std::nullopt,
             "image",
             false,
             false,
             false,
             "mspaint.exe",
             {" \n "}},
            {"edited",
             "before the edit",
             "记事本",
             "desk",
             std::nullopt,
             "text",
             false,
             false,
             false,
             "notepad.exe",
             {},
             {{"save", "edited zq9 text"}}},
            {"edit-undone",
             "undone zq9 kept",
             "记事本",
             "desk",
             std::nullopt,
             "text",
             false,
             false,
             false,
             "notepad.exe",
             {},
             {{"save", "replaced for a moment"}, {"undo", std::nullopt}}},
        };
        // A text found in a few old rows only: the walk from the newest rows gives up before
        // reaching them, and their keys are read instead.
        for (int i = 1; i <= 5; ++i)
            r.push_back({"sparse-" + std::to_string(i), "sparse qjv " + std::to_string(i)});
        return r;
    }();
    return rows;
}

constexpr std::int64_t filler_count = 200;

class AdversarialSearchTest : public SharedStoreSuite<AdversarialSearchTest> {
  protected:
    static void SetUpTestSuite() {
        open_shared_store();
        insert_group(*store, "group-1", "g");
        const auto& rows = adversarial_rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            // Ties share one time; every other row has its own, older further down the list.
            std::int64_t at = row.id.starts_with("tie-") ? 500 : 1000 - static_cast<std::int64_t>(i);
            insert_item(*store, {.id = row.id,
                                 .text = row.text,
                                 .kind = row.kind,
                                 .source = row.source,
                                 .source_id = row.source_id,
                                 .device = row.device,
                                 .captured_at = at,
                                 .favorite = row.favorite,
                                 .fingerprint = "fp-" + row.id,
                                 .deleted_at = row.deleted ? std::optional<std::int64_t>(7) : std::nullopt});
            if (row.ocr) insert_ocr(*store, row.id, *row.ocr);
            if (row.grouped) link_group(*store, row.id, "group-1");
            for (const std::string& text : row.saved_ocr) {
                auto saved = save_ocr(*store, row.id, OcrText{2, text, "zh", 1});
                ASSERT_TRUE(saved) << row.id << ": " << saved.error().message;
            }
            std::string current = row.text;
            for (const Edit& edit : row.edits) {
                auto edited = edit_item_text(*store, row.id, current, edit.text, edit.action);
                ASSERT_TRUE(edited) << row.id << ": " << edited.error().message;
                current = edited->text;
            }
        }
        for (std::int64_t i = 0; i < filler_count; ++i) {
            std::string id = "filler-" + std::to_string(1000 + i);
            insert_item(*store, {.id = id,
                                 .text = "filler " + std::to_string(1000 + i),
                                 .captured_at = 2000 + i,
                                 .fingerprint = "fp-" + id});
        }
        seal_search_bitmaps(*store);
        // Rows the bitmaps no longer vouch for, their contents unchanged, and rows beyond them.
        exec_sql(*store,
                 "UPDATE items SET text = text, device = device WHERE id IN ('zero-inside', 'tie-b', 'fav')");
        exec_sql(*store, "UPDATE item_ocr SET text = text WHERE item_id IN ('zero-ocr', 'ocr-only')");
        for (int i = 0; i < 3; ++i) {
            std::string id = "late-" + std::to_string(i);
            insert_item(
                *store,
                {.id = id, .text = "late e zq9 " + id, .captured_at = 600 + i, .fingerprint = "fp-" + id});
        }
    }
};

// Texts of one, two and three or more characters, each of which the index can get wrong.
const std::vector<std::string>& adversarial_texts() {
    using namespace std::string_literals;
    static const std::vector<std::string> texts = {
        // one character
        "a", "z", "e", "1", "s", "S", "k", "K", "é", "É", "%", "_", "\\", "'", "\"", "\x01", "😀", "w", "剪",
        "\xc3", "\0"s, "\ufffe", "\uffff", "\ufffd",
        // two characters
        "ab", "cd", "zq", "ZQ", "ße", "Ké", "%_", "a_", "_b", "\\s", "😀 ", "b\0"s, "\x01m", "d\x01", "er",
        "9 ", "识别", "隐藏", "x\uffff", "\ufffey",
        // three characters or more
        "zq9", "ZQ9", "ab\0cd"s, "b\0c"s, "hidden", "visible", "tail", "src", "vzq9", "ſtr", "str", "STR",
        "kelvin", "\u212aelvin", "café", "CAFÉ", "Éé", "zq9 visible", "\xff\xfezq9", "beyond", "😀 e", "alias",
        "sur", "100%", "0% s", "a_b", "back\\slash", "'s \"", "\"quoted\"", "50%_\\", "%_\\", "marker",
        "\x01 m", "end\x01", "hello", "HELLO WORLD", "needle", "www", "ill", "filler 10", "tie zq9",
        "only zq9", "源zq9", "设备zq9", "识别zq9", "zq9 ocr", "zq9 tomb", "https", "€uro", "\xe4\xb8zq9",
        "9 e", "qjv", "ocrword", "first", "saved zq9", "识别\0"s, "deep", "qqq", "edited", "undone", "moment",
        "ll"};
    return texts;
}

TEST_F(AdversarialSearchTest, EveryPageAndEveryCursorMatchesTheGeneralForm) {
    struct Scope {
        const char* id;
        const char* filter;
        std::optional<std::string> source;
        std::optional<std::string> device;
    };
    const Scope scopes[] = {
        {"all", "all"},
        {"saved", "saved"},
        {"image", "image"},
        {"link", "link"},
        {"group", "group-1"},
        {"source", "all", "notepad.exe"},
        {"device", "all", std::nullopt, "desk"},
        {"source+device", "all", "terminal.exe", "LAPTOP"},
    };
    for (const std::string& text : adversarial_texts()) {
        for (const Scope& scope : scopes) {
            for (std::uint64_t limit : {1, 7, 60, 100}) {
                HistoryQuery q;
                q.text = text;
                q.filter = scope.filter;
                q.source = scope.source;
                q.device = scope.device;
                q.limit = limit;
                expect_same_pages(
                    *store, q,
                    "text '" + shown_text(text) + "' " + scope.id + " limit " + std::to_string(limit));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Cursors the list never hands out: between two ids of one time, after every id, before every
// item, after every item.
TEST_F(AdversarialSearchTest, CursorsThatWereNeverHandedOutGiveTheGeneralResults) {
    const HistoryCursor cursors[] = {{500, "tie-b"},     {500, "tie-bb"},    {500, "\xff"},
                                     {500, ""},          {990, "x"},         {2100, ""},
                                     {INT64_MIN, "zzz"}, {INT64_MAX, "\xff"}};
    for (const char* text : {"zq9", "e", "ti", "filler 10", "tie ZQ9", "\xc3", "qjv"}) {
        for (const HistoryCursor& cursor : cursors) {
            for (std::uint64_t limit : {1, 7}) {
                HistoryQuery q;
                q.text = text;
                q.before = cursor;
                q.limit = limit;
                expect_same_pages(*store, q,
                                  "text '" + shown_text(text) + "' cursor " +
                                      std::to_string(cursor.captured_at) + "/" + shown_text(cursor.id) +
                                      " limit " + std::to_string(limit));
            }
        }
    }
}

// --- Keeping the indexes right ------------------------------------------------------------------

// What a bitmap is of: a feature and a value as stored (type and bytes).
using BitmapOf = std::tuple<std::int64_t, int, std::string>;

BitmapOf bitmap_of(sqlite3_stmt* stmt, int feature, int value) {
    const void* data = sqlite3_column_type(stmt, value) == SQLITE_BLOB ? sqlite3_column_blob(stmt, value)
                                                                       : sqlite3_column_text(stmt, value);
    std::string bytes = data ? std::string(static_cast<const char*>(data),
                                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, value)))
                             : std::string();
    if (sqlite3_column_type(stmt, value) == SQLITE_INTEGER)
        bytes = std::to_string(sqlite3_column_int64(stmt, value));
    return {sqlite3_column_int64(stmt, feature), sqlite3_column_type(stmt, value), bytes};
}

// The grams of one column of the store's own tables.
std::set<std::int64_t> grams_in(HistoryStore& store, const char* sql) {
    std::set<std::int64_t> grams;
    auto stmt = sqlite::Statement::prepare(store.connection(), sql);
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
        grams.insert(stmt->int64(0).value());
    return grams;
}

// The search bitmaps hold, for every row they vouch for (below the boundary, not stale), exactly
// what a fresh computation from the row gives: its kind, source id and device, and the grams of
// the dictionary in its text, source, device and recognised text; and, once they are complete,
// the characters the index folds with others (values beyond Unicode as one). The pending grams'
// bitmaps are being computed and are left out.
void expect_bitmaps_exact(HistoryStore& store, const std::string& after) {
    using namespace store_detail;
    sqlite3* db = store.connection();
    std::int64_t sealed = sealed_rows(db).value();
    RowBits stale = stale_rows(db, sealed).value();
    const bool folded = folded_characters_complete(db).value();
    const std::set<std::int64_t> dictionary = grams_in(store, "SELECT gram FROM search_dictionary");
    const std::set<std::int64_t> pending = grams_in(store, "SELECT gram FROM search_pending_grams");
    auto described = [&](Gram g) {
        return dictionary.contains(static_cast<std::int64_t>(g)) || (folded && is_folded_gram(g));
    };
    // Rows of each value's and each gram's bitmap, ascending.
    std::map<BitmapOf, std::vector<std::int64_t>> fresh, stored;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> fresh_grams, stored_grams;
    auto rows =
        sqlite::Statement::prepare(db,
                                   "SELECT i.rowid, 1, i.kind, 2, i.source_id, 3, i.device, i.text, i.source,"
                                   " o.text FROM items i LEFT JOIN item_ocr o ON o.item_id = i.id"
                                   " WHERE i.rowid >= 0 AND i.rowid < ?1 ORDER BY i.rowid");
    rows->bind(1, sealed);
    std::vector<Gram> grams;
    for (auto more = rows->step(); more.value_or(false); more = rows->step()) {
        sqlite3_stmt* h = rows->handle();
        std::int64_t row = sqlite3_column_int64(h, 0);
        if (stale.test(row)) continue;
        for (int column : {1, 3, 5}) fresh[bitmap_of(h, column, column + 1)].push_back(row);
        grams.clear();
        for (int column : {7, 8, 6, 9}) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, column));
            if (text)
                append_grams(
                    std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(h, column))), grams);
        }
        for (Gram& g : grams) {
            if ((g >> 32) > 0x10ffff && (g & 0xffffffff) == 0) g = beyond_unicode_gram;
        }
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        for (Gram g : grams) {
            if (described(g)) fresh_grams[static_cast<std::int64_t>(g)].push_back(row);
        }
    }
    auto bitmaps = sqlite::Statement::prepare(
        db, "SELECT feature, value, chunk, bits FROM search_bitmaps ORDER BY feature, value, chunk");
    for (auto more = bitmaps->step(); more.value_or(false); more = bitmaps->step()) {
        sqlite3_stmt* h = bitmaps->handle();
        const bool gram = sqlite3_column_int64(h, 0) == 0;
        if (gram) {
            auto g = static_cast<Gram>(sqlite3_column_int64(h, 1));
            if (!described(g) && (pending.contains(static_cast<std::int64_t>(g)) || is_folded_gram(g)))
                continue;
        }
        std::int64_t chunk = sqlite3_column_int64(h, 2);
        auto bits = ChunkBits::decode(static_cast<const unsigned char*>(sqlite3_column_blob(h, 3)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(h, 3)));
        auto& rows_of = gram ? stored_grams[sqlite3_column_int64(h, 1)] : stored[bitmap_of(h, 0, 1)];
        for (std::int64_t offset = 0; offset < bitmap_chunk_rows; ++offset) {
            std::int64_t row = chunk * bitmap_chunk_rows + offset;
            if ((bits.words[static_cast<std::size_t>(offset / 64)] >> (offset % 64) & 1) != 0 &&
                row < sealed && !stale.test(row))
                rows_of.push_back(row);
        }
    }
    std::erase_if(stored, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(stored_grams, [](const auto& entry) { return entry.second.empty(); });
    EXPECT_EQ(stored_grams, fresh_grams) << after;
    EXPECT_EQ(stored, fresh) << after;
}

// Both full-text tables pass their own check and, read through the content views, hold exactly
// what the views give.
void expect_indexes_intact(HistoryStore& store, const std::string& after) {
    expect_bitmaps_exact(store, after);
    for (const char* fts : {"items_fts", "ocr_fts"}) {
        for (const char* rank : {"", ", 1"}) {
            std::string sql = std::string("INSERT INTO ") + fts + "(" + fts + (*rank ? ", rank" : "") +
                              ") VALUES ('integrity-check'" + rank + ")";
            char* message = nullptr;
            int rc = sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, &message);
            EXPECT_EQ(rc, SQLITE_OK) << after << ": " << sql << ": " << (message ? message : "");
            sqlite3_free(message);
        }
    }
}

// Every way a row of the history changes, each followed by the indexes' checks and by searches
// that must still give the general results: rows inserted, their indexed columns updated (and
// their flags, which do not re-index), recognised texts added, changed and removed (directly and
// through save_ocr, which also retitles the item), texts saved, undone and restored by edits,
// tombstones made and revived, rows purged with their recognised text, and merged by the
// fingerprint migration.
TEST(SearchIndexChanges, EveryRowChangeKeepsBothIndexesExact) {
    using namespace std::string_literals;
    ScopedManualClock clock(1'700'000'000'000);
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
    // Older rows that give "z", "zq" and the characters of "filler" bitmaps.
    for (int i = 0; i < 70; ++i) {
        std::string id = "filler-" + std::to_string(i);
        insert_item(store, {.id = id, .text = "filler zq", .captured_at = i, .fingerprint = "fp-" + id});
    }
    seal_search_bitmaps(store);
    auto capture = [&](std::string text) {
        auto item = new_text_item(std::move(text), "记事本", "notepad.exe", "desk");
        EXPECT_TRUE(capture_local_item(store, item));
        return find_item_by_fingerprint(store, item.fingerprint).value_or("");
    };
    std::string a, b;
    struct Step {
        const char* id;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"capture", [&] { a = capture("first zq9 text\0after"s); }},
        {"capture image",
         [&] {
             insert_item(
                 store,
                 {.id = "img", .text = "图片 · 1 × 1", .kind = "image", .captured_at = clock->now_ms()});
         }},
        {"recognised text added", [&] { insert_ocr(store, "img", "识别 zq9\0后面"s); }},
        {"recognised text changed",
         [&] {
             exec_sql(store,
                      "UPDATE item_ocr SET text = 'changed zq8 ' || char(0) || 'x' WHERE item_id = 'img'");
         }},
        {"recognised language changed",
         [&] { exec_sql(store, "UPDATE item_ocr SET language = 'en' WHERE item_id = 'img'"); }},
        {"recognised text saved",
         [&] {
             EXPECT_TRUE(save_ocr(store, "img", OcrText{2, "saved zq4 识别\0后面 words"s, "zh", 5}));
         }},
        {"recognised text saved again",
         [&] {
             EXPECT_TRUE(save_ocr(store, "img", OcrText{2, std::string(70, 'x') + " zq3 deep", "en", 6}));
         }},
        {"text edited",
         [&] { exec_sql(store, ("UPDATE items SET text = 'edited zq7' WHERE id = '" + a + "'").c_str()); }},
        {"text saved by an edit",
         [&] { EXPECT_TRUE(edit_item_text(store, a, "edited zq7", "saved zq5 text", "save")); }},
        {"text restored by an edit",
         [&] { EXPECT_TRUE(edit_item_text(store, a, "saved zq5 text", std::nullopt, "restore")); }},
        {"restore undone",
         [&] { EXPECT_TRUE(edit_item_text(store, a, "edited zq7", std::nullopt, "undo")); }},
        {"source and device changed",
         [&] {
             exec_sql(store, ("UPDATE items SET source = 'src zq6' || char(0) || 'z', device = 'ab'"
                              " WHERE id = '" +
                              a + "'")
                                 .c_str());
         }},
        {"favourite",
         [&] { exec_sql(store, ("UPDATE items SET favorite = 1 WHERE id = '" + a + "'").c_str()); }},
        {"deleted", [&] { EXPECT_TRUE(soft_delete_item(store, "img")); }},
        {"purged with its recognised text",
         [&] {
             clock->advance(20'000);
             EXPECT_TRUE(purge_expired(store));
         }},
        {"recognised text removed",
         [&] {
             b = capture("second zq9");
             insert_ocr(store, b, "ocr zq9");
             exec_sql(store, ("DELETE FROM item_ocr WHERE item_id = '" + b + "'").c_str());
         }},
        {"tombstone revived",
         [&] {
             EXPECT_TRUE(soft_delete_item(store, b));
             clock->advance(1'000);
             capture("second zq9");
         }},
        {"row deleted with its recognised text",
         [&] {
             insert_ocr(store, b, "ocr zq9 again", std::nullopt);
             exec_sql(store, ("DELETE FROM items WHERE id = '" + b + "'").c_str());
         }},
        {"duplicates merged",
         [&] {
             insert_item(
                 store,
                 {.id = "dup-1", .text = "dup zq9", .captured_at = clock->now_ms(), .fingerprint = "old-1"});
             insert_item(
                 store,
                 {.id = "dup-2", .text = "dup zq9", .captured_at = clock->now_ms(), .fingerprint = "old-2"});
             EXPECT_TRUE(migrate_text_fingerprints(store));
         }},
    };
    auto expect_searches_exact = [&](const std::string& after) {
        expect_indexes_intact(store, after);
        for (const char* text : {"zq9", "zq8", "zq7", "zq6", "zq5", "zq4", "zq3", "z", "zq", "识别", "后面",
                                 "after", "ab", "dup", "deep", "xxx", "saved"}) {
            HistoryQuery q;
            q.text = text;
            q.limit = 2;
            expect_same_pages(store, q, after + ", text '" + text + "'");
        }
    };
    for (const Step& step : steps) {
        // Each change is made to rows the bitmaps describe: the search checks the ones it made
        // stale, and the bitmaps computed afterwards take them in.
        step.change();
        expect_searches_exact(step.id);
        refresh_fully(store);
        EXPECT_EQ(query_int(store, "SELECT count(*) FROM search_stale_rows"), 0) << step.id;
        // Every row is described (the boundary stays where it was when the last row went).
        EXPECT_GE(store_detail::sealed_rows(store.connection()).value(),
                  query_int(store, "SELECT max(rowid) + 1 FROM items"))
            << step.id;
        expect_searches_exact(std::string(step.id) + ", then refreshed");
    }
}

// --- Query plans --------------------------------------------------------------------------------

// The statements a call runs on the connection, as prepared (not those that the full-text module
// runs on its own tables).
class StatementTrace {
  public:
    explicit StatementTrace(HistoryStore& store) : db_(store.connection()) {
        sqlite3_trace_v2(
            db_, SQLITE_TRACE_PROFILE,
            [](unsigned, void* ctx, void* p, void*) {
                std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
                auto& out = *static_cast<std::vector<std::string>*>(ctx);
                bool own_table =
                    sql.find("_data'") != std::string::npos || sql.find("_idx'") != std::string::npos ||
                    sql.find("_docsize'") != std::string::npos || sql.find("_config'") != std::string::npos ||
                    sql.find("%_") != std::string::npos;
                if (!own_table) out.push_back(sql);
                return 0;
            },
            &statements);
    }
    ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    std::vector<std::string> statements;

  private:
    sqlite3* db_;
};

// The query plan of `sql`, one line per step (parameters left unbound: the plans do not depend on
// their values).
std::string plan_of(HistoryStore& store, const std::string& sql) {
    auto stmt = sqlite::Statement::prepare(store.connection(), "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message;
    if (!stmt) return {};
    std::string plan;
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
        plan += stmt->text(3).value() + "\n";
    return plan;
}

std::vector<std::string> plan_lines(const std::string& plan) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, next; at < plan.size(); at = next + 1) {
        next = plan.find('\n', at);
        lines.push_back(plan.substr(at, next - at));
    }
    return lines;
}

// The plans of every statement that a search runs, with the statements.
std::vector<std::pair<std::string, std::string>> search_plans(HistoryStore& store, const HistoryQuery& q) {
    std::vector<std::string> statements;
    {
        StatementTrace trace(store);
        EXPECT_TRUE(search_history(store, q));
        statements = trace.statements;
    }
    std::vector<std::pair<std::string, std::string>> plans;
    for (const auto& sql : statements) {
        if (sql.starts_with("SELECT") || sql.starts_with("WITH"))
            plans.emplace_back(sql, plan_of(store, sql));
    }
    return plans;
}

// A text that the index finds exactly, of any length, never reads through the items table: the
// total comes from the indexes (matches, tombstones), the page from the recency index and the
// rows of the page. A full-text table is only ever searched (MATCH, or a range of its terms).
TEST_F(AdversarialSearchTest, ExactTextsAreAnsweredFromTheIndexesWithoutScanningItems) {
    for (const char* text : {"z", "zq", "zq9", "filler 10", "e", "剪", "识别"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store_detail::plan_search(store->connection(), HistoryQuery{.text = text})->exact);
        for (std::uint64_t limit : {1, 100}) {
            HistoryQuery q;
            q.text = text;
            q.limit = limit;
            auto plans = search_plans(*store, q);
            ASSERT_FALSE(plans.empty());
            for (const auto& [sql, plan] : plans) {
                if (std::getenv("QUORVEL_SHOW_PLAN")) std::printf("%s\n%s\n", sql.c_str(), plan.c_str());
                for (const std::string& line : plan_lines(plan)) {
                    bool items_scan = line.starts_with("SCAN items") && !line.starts_with("SCAN items_");
                    // The partial index of tombstones holds nothing but tombstones.
                    EXPECT_TRUE(!items_scan || line == "SCAN items USING COVERING INDEX items_tombstones")
                        << sql << "\n"
                        << plan;
                    EXPECT_EQ(line.find("SCAN item_ocr"), std::string::npos) << sql << "\n" << plan;
                    if (line.starts_with("SCAN items_fts") || line.starts_with("SCAN ocr_fts")) {
                        EXPECT_NE(line.find("VIRTUAL TABLE INDEX 0:M"), std::string::npos) << sql << "\n"
                                                                                           << plan;
                    }
                }
            }
        }
    }
}

// Texts the index cannot answer alone still take their candidates from it, so the items table is
// only read by rowid (or, for the favourites filter, through their own index); only texts with a
// zero character or invalid UTF-8 check every item.
TEST_F(AdversarialSearchTest, OtherTextsReadOnlyTheIndexCandidates) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* filter;
        bool scans;
    } cases[] = {
        {"k", "all", false},   {"é", "all", false},     {"kelvin", "all", false},
        {"😀", "all", false},   {"zq9", "image", false}, {"zq", "group-1", false},
        {"e", "saved", false}, {"b\0c"s, "all", true},  {"\xc3", "all", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown_text(c.text) + " " + c.filter);
        HistoryQuery q;
        q.text = c.text;
        q.filter = c.filter;
        bool scanned = false;
        for (const auto& [sql, plan] : search_plans(*store, q)) {
            for (const std::string& line : plan_lines(plan)) {
                // The partial index of favourites holds nothing but favourites.
                scanned |= line == "SCAN items" || (line.starts_with("SCAN items USING INDEX") &&
                                                    line != "SCAN items USING INDEX items_favorite_recency");
            }
        }
        EXPECT_EQ(scanned, c.scans);
    }
    // The general form scans the items: that is what the index spares.
    std::string general =
        plan_of(*store, std::string("SELECT COUNT(*) FROM items WHERE ") + reference_condition);
    EXPECT_NE(general.find("SCAN items"), std::string::npos) << general;
}

// --- The folding table --------------------------------------------------------------------------

// Spot checks of the table the build writes from the tokenizer: what it answers for characters
// whose folding is known.
TEST(SearchFolding, TheGeneratedTableKnowsWhereTheIndexAndLikeAgree) {
    struct Case {
        char32_t c;
        bool exact;
        char32_t folded;
    } cases[] = {
        {U'a', true, U'a'},
        {U'Z', true, U'z'},
        {U'%', true, U'%'},
        {U'剪', true, U'剪'},
        {U'\u00d7', true, U'\u00d7'},
        {U's', false, U's'},
        {U'S', false, U's'},
        {U'k', false, U'k'},
        {U'K', false, U'k'},
        {U'\u017f', false, U's'},
        {U'\u212a', false, U'k'},
        {U'é', false, U'é'},
        {U'É', false, U'é'},
        {U'\0', false, U'\0'},
        {U'\x01', false, U'\x01'},
        {U'😀', false, U'😀'},
        {U'\ufffe', false, U'\ufffe'},
        {U'\U00010400', false, U'\U00010428'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(store_detail::trigram_exact(c.c), c.exact);
        EXPECT_EQ(store_detail::trigram_fold(c.c), c.folded);
    }
    // What the index takes for a character that LIKE does not.
    struct Confusers {
        char32_t c;
        std::vector<char32_t> characters;
        bool beyond_unicode;
    } confusers[] = {
        {U'a', {}, false},
        {U's', {U'\u017f'}, false},
        {U'S', {U'\u017f'}, false},
        {U'\u017f', {U's'}, false},
        {U'k', {U'\u212a'}, false},
        {U'\u212a', {U'k'}, false},
        {U'é', {U'É'}, false},
        {U'É', {U'é'}, false},
        {U'σ', {U'Σ', U'ς'}, false},
        {U'😀', {}, true},
        {U'\U00010428', {U'\U00010400'}, true},
    };
    for (const Confusers& c : confusers) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        auto found = store_detail::trigram_confusers(c.c);
        EXPECT_EQ(found.characters, c.characters);
        EXPECT_EQ(found.beyond_unicode, c.beyond_unicode);
    }
}

// --- Keeping the bitmaps fit ------------------------------------------------------------------

void add_items(HistoryStore& store, int from, int to, const std::function<std::string(int)>& text,
               std::int64_t base) {
    exec_sql(store, "BEGIN");
    for (int i = from; i < to; ++i) {
        std::string id = "item-" + std::to_string(i);
        insert_item(store, {.id = id, .text = text(i), .captured_at = base + i, .fingerprint = "fp-" + id});
    }
    exec_sql(store, "COMMIT");
}

bool in_dictionary(HistoryStore& store, std::string_view text) {
    auto gram = store_detail::search_gram(text);
    return gram && query_int(store, "SELECT count(*) FROM search_dictionary WHERE gram = " +
                                        std::to_string(static_cast<std::int64_t>(*gram))) == 1;
}

// Every page of each text's search, a hundred items each, answers what the general form answers.
void expect_texts_exact(HistoryStore& store, std::initializer_list<const char*> texts,
                        const std::string& after) {
    for (const char* text : texts) {
        HistoryQuery q;
        q.text = text;
        q.limit = 100;
        expect_same_pages(store, q, after + ", text '" + text + "'");
    }
}

// The upkeep works in steps that each read a bounded part of the history, and takes in the rows
// written since; which grams have bitmaps follows what the history holds, also when a gram becomes
// frequent long after the first ones were chosen. Opening writes nothing, and neither does a step
// with nothing to do; a row written after the last step is checked by the search itself.
TEST(SearchBitmaps, FollowTheHistoryInShortStepsAndTakeInNewRows) {
    // Every item within the retention period, so that the purge of the second opening keeps them.
    constexpr std::int64_t base = 1'700'000'000'000;
    ScopedManualClock clock(base + 10'000);
    TempDir dir;
    auto path = dir / "history.sqlite3";
    auto o = store_detail::search_gram("o");
    ASSERT_TRUE(o);
    {
        HistoryStore store = open_test_store(path);
        EXPECT_EQ(query_int(store, "SELECT count(*) FROM search_bitmap_state"), 0);
        // Long texts: a step reads only some of them.
        add_items(
            store, 0, 16, [](int i) { return "Often " + std::to_string(i) + std::string(64'000, 'x'); },
            base);
        add_items(
            store, 16, 1000, [](int i) { return "Often " + std::to_string(i); }, base);
        std::vector<std::int64_t> boundaries;
        for (int step = 0; step < 1000; ++step) {
            auto more = refresh_search_index(store);
            ASSERT_TRUE(more) << more.error().message;
            if (!*more) break;
            boundaries.push_back(store_detail::sealed_rows(store.connection()).value());
        }
        ASSERT_FALSE(boundaries.empty());
        EXPECT_GT(std::count_if(boundaries.begin(), boundaries.end(),
                                [](std::int64_t b) { return b > 0 && b < 1001; }),
                  1)
            << "the long texts are taken in over several steps";
        EXPECT_TRUE(std::is_sorted(boundaries.begin(), boundaries.end()));
        EXPECT_EQ(boundaries.back(), 1001);
        EXPECT_TRUE(in_dictionary(store, "o")) << "in every item";
        EXPECT_TRUE(in_dictionary(store, "of"));
        EXPECT_FALSE(in_dictionary(store, "77")) << "in too few items";
        EXPECT_EQ(store_detail::load_gram_bitmap(store.connection(), *o, 1001)->count(), 1000u);
        expect_bitmaps_exact(store, "taken in");
        int changes = sqlite3_total_changes(store.connection());
        EXPECT_EQ(refresh_search_index(store), false);
        EXPECT_EQ(sqlite3_total_changes(store.connection()), changes) << "nothing to do";

        // A pair that becomes frequent only now, in a history of which it was no part.
        add_items(
            store, 1000, 1300, [](int i) { return "量子 " + std::to_string(i); }, base);
        ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
        EXPECT_TRUE(in_dictionary(store, "量子"));
        EXPECT_TRUE(in_dictionary(store, "量"));
        expect_bitmaps_exact(store, "grown");
        HistoryQuery grown;
        grown.text = "量子";
        expect_same_pages(store, grown, "grown pair");

        // A row written after the last step is checked by the search itself until the next.
        insert_item(store,
                    {.id = "late", .text = "oo", .captured_at = base + 5000, .fingerprint = "fp-late"});
        EXPECT_EQ(query_int(store, "SELECT sealed FROM search_bitmap_state"), 1301);
        HistoryQuery q;
        q.text = "O";
        EXPECT_EQ(search_history(store, q)->total, 1001u);
    }
    HistoryStore store = open_test_store(path);
    EXPECT_EQ(query_int(store, "SELECT sealed FROM search_bitmap_state"), 1301) << "opening writes none";
    HistoryQuery q;
    q.text = "O";
    for (bool refreshed : {false, true}) {
        if (refreshed) {
            ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
        }
        auto page = search_history(store, q);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 1001u) << refreshed;
        EXPECT_EQ(page->items.front().id, "late") << refreshed;
    }
    EXPECT_EQ(query_int(store, "SELECT sealed FROM search_bitmap_state"), 1302);
    EXPECT_EQ(store_detail::load_gram_bitmap(store.connection(), *o, 1302)->count(), 1001u);
}

// A text of many distinct characters, each (and each pair) then found in every item holding it.
std::string distinct_characters(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char32_t c = U'\u4e00' + static_cast<char32_t>(i);
        text += static_cast<char>(0xe0 | c >> 12);
        text += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    }
    return text;
}

// When the dictionary is full, a gram found in many more items than its rarest ones takes their
// place, and their bitmaps go with them; the bitmaps stay exact throughout.
TEST(SearchBitmaps, AFullDictionaryMakesRoomForAGramGrownFrequent) {
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
    // Some 1400 grams in 40 items each: more than the dictionary holds.
    add_items(
        store, 0, 40, [](int i) { return distinct_characters(700) + std::to_string(i % 2); }, 0);
    ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
    const std::int64_t full = query_int(store, "SELECT count(*) FROM search_dictionary");
    EXPECT_EQ(full, 1024);
    EXPECT_FALSE(in_dictionary(store, "zq"));
    // In five times as many items as the rarest gram of the dictionary.
    add_items(
        store, 40, 240, [](int i) { return "zq " + std::to_string(i); }, 0);
    ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
    EXPECT_TRUE(in_dictionary(store, "zq"));
    EXPECT_TRUE(in_dictionary(store, "z"));
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM search_dictionary"), full);
    const auto dictionary = grams_in(store, "SELECT gram FROM search_dictionary");
    for (std::int64_t gram : grams_in(store, "SELECT DISTINCT value FROM search_bitmaps WHERE feature = 0")) {
        EXPECT_TRUE(dictionary.contains(gram) ||
                    store_detail::is_folded_gram(static_cast<store_detail::Gram>(gram)))
            << "bitmaps of a gram that left the dictionary: " << gram;
    }
    expect_bitmaps_exact(store, "replaced");
    for (const char* text : {"zq", "z", "一丁", "丁", "1"}) {
        HistoryQuery q;
        q.text = text;
        q.limit = 30;
        expect_same_pages(store, q, std::string("text ") + text);
    }
}

// While a gram that grew frequent is being computed for the rows already taken in (it is pending,
// and the sweep passes the history step by step), rows that gain it, lose it, go and come between
// the steps, below the sweep, beyond it and beyond the boundary: after every step the bitmaps
// hold and every search answers what the general form answers.
TEST(SearchBitmaps, EveryStepWhileAGramJoinsLeavesTheSearchesExact) {
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
    // Rows spread over a dozen chunks, so that a step takes in and sweeps only some of them.
    for (int i = 0; i < 200; ++i)
        insert_item_at(store, i * 61, "spread-" + std::to_string(i),
                       (i % 10 == 0 ? "Kelvin " : "plain ") + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
    ASSERT_FALSE(in_dictionary(store, "量子"));
    int added = 0;
    add_items(
        store, added, added + 300, [](int i) { return "量子 " + std::to_string(i); }, 0);
    added += 300;
    int pending_steps = 0;
    int steps = 0;
    for (bool more = true; more; ++steps) {
        auto step = refresh_search_index(store);
        ASSERT_TRUE(step) << step.error().message;
        more = *step;
        pending_steps += query_int(store, "SELECT count(*) FROM search_pending_grams") > 0;
        const std::string after = "step " + std::to_string(steps);
        if (steps % 3 == 1 && steps < 12) {
            // Below the sweep and beyond it, and beyond the boundary.
            const std::string n = std::to_string(steps);
            exec_sql(store, ("UPDATE items SET text = '量子 gained' WHERE rowid % 97 = " + n).c_str());
            exec_sql(
                store,
                ("UPDATE items SET text = 'lost it' WHERE text LIKE '量子%' AND rowid % 7 = " + n + " % 7")
                    .c_str());
            exec_sql(store, ("DELETE FROM items WHERE rowid % 89 = " + n).c_str());
            add_items(
                store, added, added + 5, [](int i) { return "量子 late " + std::to_string(i); }, 0);
            added += 5;
            more = true;
        }
        expect_bitmaps_exact(store, after);
        expect_texts_exact(store, {"量子", "子", "K", "量子 g"}, after);
        ASSERT_LT(steps, 200);
        if (HasFailure()) return;
    }
    EXPECT_GT(pending_steps, 1) << "the gram was pending for some steps";
    EXPECT_TRUE(in_dictionary(store, "量子"));
    expect_bitmaps_exact(store, "completed");
}

// What the search must answer exactly at every point of the upkeep: texts with the characters the
// index folds with others, whose bitmaps tell which candidates to check.
void expect_folded_searches_exact(HistoryStore& store, const std::string& after) {
    for (const char* text :
         {"s", "ſ", "K", "\u212a", "é", "ss", "Kelvin", "\u212aelvin", "straſſe", "Éclair", "😀 x", "notes"}) {
        HistoryQuery q;
        q.text = text;
        q.limit = 500;
        expect_same_pages(store, q, after + ", text '" + text + "'");
    }
}

// Bitmaps an older upkeep left (another basis, no bitmaps of the characters the index folds with
// others), and bitmaps computed for another folding, are completed by a sweep; while it runs, and
// while rows are written, changed and removed between its steps, every search stays exact and so
// do the bitmaps.
TEST(SearchBitmaps, AreCompletedStepByStepWhileTheHistoryChanges) {
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
    const char* words[] = {"notes", "Kelvin", "\u212aelvin", "straſſe", "Strasse", "Éclair", "éclair",
                           "😀 x",   "plain",  "kk",          "SS",      "ſ",       "x"};
    auto text = [&](int i) {
        std::string t;
        for (int w = 0; w < 3; ++w) t += std::string(words[(i * 7 + w * 5) % 13]) + " ";
        if (i % 97 == 0) t += std::string(20'000, 'y');
        return t;
    };
    add_items(store, 0, 1600, text, 0);
    ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
    expect_bitmaps_exact(store, "computed");
    int added = 3000;
    for (const char* state : {"older upkeep", "other folding"}) {
        SCOPED_TRACE(state);
        if (std::string_view(state) == "older upkeep") {
            // As the older upkeep leaves them: a basis of its own, no sweep, bitmaps of its own
            // grams only.
            exec_sql(store, "UPDATE search_bitmap_state SET basis = 1600");
            exec_sql(store, "DELETE FROM search_bitmap_sweep");
            exec_sql(store,
                     "DELETE FROM search_bitmaps WHERE feature = 0 AND value NOT IN"
                     " (SELECT gram FROM search_dictionary)");
        } else {
            exec_sql(store, "UPDATE search_bitmap_sweep SET folding = 12345");
        }
        EXPECT_FALSE(store_detail::folded_characters_complete(store.connection()).value());
        expect_folded_searches_exact(store, state);
        int steps = 0;
        for (bool more = true; more; ++steps) {
            auto step = refresh_search_index(store);
            ASSERT_TRUE(step) << step.error().message;
            more = *step;
            // Writes between the steps: below and beyond the sweep, and beyond the boundary.
            if (steps == 3) {
                add_items(store, added, added + 40, text, 0);
                added += 40;
                exec_sql(store, "UPDATE items SET text = 'ſome notes' WHERE rowid % 101 = 3");
                exec_sql(store, "DELETE FROM items WHERE rowid % 103 = 5");
                more = true;
            }
            if (steps == 1 || steps == 5) {
                expect_bitmaps_exact(store, std::string(state) + ", step " + std::to_string(steps));
                expect_folded_searches_exact(store, std::string(state) + ", step " + std::to_string(steps));
            }
            ASSERT_LT(steps, 10000);
            if (HasFailure()) return;
        }
        EXPECT_GT(steps, 3) << "the sweep takes several steps";
        EXPECT_TRUE(store_detail::folded_characters_complete(store.connection()).value());
        expect_bitmaps_exact(store, std::string(state) + ", completed");
        expect_folded_searches_exact(store, std::string(state) + ", completed");
    }
}

// A history whose bitmaps an earlier version kept, with that version's index of their chunks:
// opening replaces the index with the one that holds the bitmaps, through which the upkeep reads
// a chunk, and the bitmaps stay as they were.
TEST(SearchBitmaps, OpeningReplacesTheEarlierIndexOfChunks) {
    TempDir dir;
    auto path = dir / "history.sqlite3";
    std::string before;
    {
        HistoryStore store = open_test_store(path);
        add_items(
            store, 0, 1500, [](int i) { return "Kelvin notes " + std::to_string(i); }, 1'700'000'000'000);
        ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
        exec_sql(store, "DROP INDEX search_bitmaps_of_chunk");
        exec_sql(store, "CREATE INDEX search_bitmaps_by_chunk ON search_bitmaps(chunk)");
        before = query_text(store,
                            "SELECT group_concat(feature || ':' || value || ':' || chunk || ':' || hex(bits))"
                            " FROM (SELECT * FROM search_bitmaps ORDER BY feature, value, chunk)");
    }
    HistoryStore store = open_test_store(path);
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM sqlite_master WHERE name = 'search_bitmaps_by_chunk'"),
              0);
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(feature || ':' || value || ':' || chunk || ':' || hex(bits))"
                         " FROM (SELECT * FROM search_bitmaps ORDER BY feature, value, chunk)"),
              before);
    const std::string plan =
        plan_of(store, "SELECT feature, value, bits FROM search_bitmaps WHERE chunk = 1");
    EXPECT_NE(plan.find("COVERING INDEX search_bitmaps_of_chunk"), std::string::npos) << plan;
    expect_bitmaps_exact(store, "reopened");
    HistoryQuery q;
    q.text = "kelvin";
    expect_same_pages(store, q, "kelvin");
}

// A search asked to stop does so with an interruption, having changed nothing; the next search
// runs whole, and a search whose stop never answers true gives the full answer.
TEST_F(AdversarialSearchTest, AStoppedSearchEndsEarlyAndLeavesTheStoreReady) {
    using namespace std::string_literals;
    for (const std::string& text : {"b\0c"s, "e"s, ""s}) {
        SCOPED_TRACE(shown_text(text));
        HistoryQuery q;
        q.text = text;
        int asked = 0;
        auto stopped = search_history(*store, q, [&] { return ++asked > 0; });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, ErrorKind::interrupted);
        EXPECT_EQ(asked, 1) << "it stops at the first ask";
        // Its read has ended with it: a write that follows is committed at once.
        EXPECT_NE(sqlite3_get_autocommit(store->connection()), 0) << "no transaction is left open";
        auto whole = search_history(*store, q);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_NE(sqlite3_get_autocommit(store->connection()), 0) << "no transaction is left open";
        EXPECT_EQ(*whole, *search_history_reference(*store, q));
        auto never = search_history(*store, q, [] { return false; });
        ASSERT_TRUE(never) << never.error().message;
        EXPECT_EQ(*never, *whole);
    }
}

// --- Two connections on one file ----------------------------------------------------------------

// Holds the store's connection between two of its statements: when it is about to start the first
// statement after one whose text (as prepared) is `after`, `meanwhile` runs, once, on this thread,
// and the connection goes on when it returns.
class HoldBetween {
  public:
    HoldBetween(HistoryStore& store, std::string after, std::function<void()> meanwhile)
        : db_(store.connection()), after_(std::move(after)), meanwhile_(std::move(meanwhile)) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, on_statement, this);
    }
    ~HoldBetween() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    HoldBetween(const HoldBetween&) = delete;
    HoldBetween& operator=(const HoldBetween&) = delete;
    bool held() const { return held_; }

  private:
    static int on_statement(unsigned, void* context, void* statement, void* text) {
        auto& self = *static_cast<HoldBetween*>(context);
        // A trigger's program starting within a statement.
        if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
        if (self.seen_ && !self.held_) {
            self.held_ = true;
            self.meanwhile_();
        }
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql && sql == self.after_) self.seen_ = true;
        return 0;
    }
    sqlite3* db_;
    std::string after_;
    std::function<void()> meanwhile_;
    bool seen_ = false;
    bool held_ = false;
};

// Every step of the upkeep until there is nothing left to do, or the first failure.
Status refresh_until_done(HistoryStore& store) {
    for (int step = 0; step < 100000; ++step) {
        QUORVEL_TRY_ASSIGN(bool more, refresh_search_index(store));
        if (!more) return {};
    }
    return fail("the upkeep never ends");
}

// Items "Often <n>" at rowids [from, to), written in one statement.
std::string often_rows(int from, int to, std::int64_t base) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
           " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to - 1) +
           ") INSERT INTO items (rowid, id, text, kind, source, source_id, device, captured_at, created_at,"
           " favorite, fingerprint) SELECT i, 'row-' || i, 'Often ' || i, 'text', 'abc', 'src1', 'desk', " +
           std::to_string(base) + " + i, " + std::to_string(base) + " + i, 0, 'fp-row-' || i FROM n";
}

// The items' times: within the retention period at the tests' clock, so that opening keeps them.
constexpr std::int64_t recent = 1'700'000'000'000;

// Items "Often 1" to "Often 300", taken into the bitmaps ("o" among their grams).
void seal_often_rows(HistoryStore& store) {
    exec_sql(store, often_rows(1, 301, recent).c_str());
    ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
    ASSERT_TRUE(in_dictionary(store, "o"));
    ASSERT_EQ(store_detail::sealed_rows(store.connection()).value(), 301);
}

// The searches that must answer what the general form answers: grams with bitmaps ("o" and "of"
// are in every item), and texts the index answers.
void expect_searches_exact(HistoryStore& store, const std::string& after) {
    expect_bitmaps_exact(store, after);
    expect_texts_exact(store, {"o", "of", "pl", "Often 3"}, after);
}

// What another connection does while one is held, and once it has gone on: SQL, or "refresh" for
// the upkeep's steps until there is nothing left to do.
struct Interleaving {
    const char* name;
    std::vector<std::string> meanwhile;
    std::vector<std::string> after;
};

// Two connections on one file run the upkeep at once: one is held after it has read the bitmaps'
// state and the last rowid, while the other takes in the rows beyond the boundary (and more
// written meanwhile), and rows in that window change. Whichever way the two are ordered (the one
// that would write from a state the other has changed fails busy, and its work is done again),
// the boundary never moves back, the bitmaps describe every row they vouch for exactly, and every
// search answers the general form's results, on both connections, after more steps and after
// opening the file again.
TEST(SearchBitmaps, TwoConnectionsWhoseUpkeepOverlapsKeepTheSearchesExact) {
    ScopedManualClock clock(recent + 10'000);
    const Interleaving interleavings[] = {
        {"a row of the window changed while the step is held",
         {"refresh", "UPDATE items SET text = 'plain' WHERE rowid = 320"},
         {}},
        {"a row of the window removed once the step is through",
         {often_rows(341, 381, recent), "refresh"},
         {"DELETE FROM items WHERE rowid = 360"}},
    };
    for (const Interleaving& interleaving : interleavings) {
        SCOPED_TRACE(interleaving.name);
        TempDir dir;
        auto path = dir / "history.sqlite3";
        {
            HistoryStore first = open_test_store(path);
            HistoryStore second = open_test_store(path);
            ASSERT_NO_FATAL_FAILURE(seal_often_rows(first));
            // The window: rows beyond the boundary when the first connection's step starts.
            exec_sql(first, often_rows(301, 341, recent).c_str());

            // While the first connection holds the write lock, the other's writes fail at once.
            const std::int64_t busy_timeout = query_int(second, "PRAGMA busy_timeout");
            std::size_t done = 0;
            auto run = [&](const std::string& operation) -> Status {
                if (operation == "refresh") return refresh_until_done(second);
                return sqlite::exec(second.connection(), operation.c_str());
            };
            std::optional<std::int64_t> sealed_meanwhile;
            HoldBetween hold(first, "SELECT max(rowid) FROM items", [&] {
                sqlite3_busy_timeout(second.connection(), 0);
                for (; done < interleaving.meanwhile.size(); ++done) {
                    Status st = run(interleaving.meanwhile[done]);
                    if (!st) {
                        EXPECT_EQ(st.error().kind, ErrorKind::busy) << st.error().message;
                        break;
                    }
                }
                sqlite3_busy_timeout(second.connection(), static_cast<int>(busy_timeout));
                sealed_meanwhile = store_detail::sealed_rows(second.connection()).value();
            });
            auto step = refresh_search_index(first);
            ASSERT_TRUE(hold.held());
            if (!step) {
                EXPECT_EQ(step.error().kind, ErrorKind::busy) << step.error().message;
            }
            EXPECT_GE(store_detail::sealed_rows(first.connection()).value(), *sealed_meanwhile)
                << "the boundary moved back";
            for (; done < interleaving.meanwhile.size(); ++done)
                ASSERT_TRUE(run(interleaving.meanwhile[done])) << interleaving.meanwhile[done];
            for (const std::string& operation : interleaving.after) ASSERT_TRUE(run(operation)) << operation;
            ASSERT_TRUE(refresh_until_done(second));
            ASSERT_NO_FATAL_FAILURE(refresh_fully(first));
            expect_searches_exact(first, "first connection");
            expect_searches_exact(second, "second connection");
        }
        HistoryStore store = open_test_store(path);
        expect_searches_exact(store, "opened again");
        ASSERT_NO_FATAL_FAILURE(refresh_fully(store));
        expect_searches_exact(store, "opened again, refreshed");
    }
}

// A search reads the bitmaps' state, the stale rows and the bitmaps in one read transaction: a
// step of the upkeep that another connection commits while the search is held between its read of
// the stale rows and its read of a gram's bitmaps (it computes a stale row anew, which then leaves
// the list) changes nothing of its answer.
TEST(SearchBitmaps, ASearchSeesOneStateOfTheBitmapsWhileAnotherConnectionRefreshes) {
    ScopedManualClock clock(recent + 10'000);
    TempDir dir;
    auto path = dir / "history.sqlite3";
    HistoryStore first = open_test_store(path);
    HistoryStore second = open_test_store(path);
    ASSERT_NO_FATAL_FAILURE(seal_often_rows(first));
    exec_sql(first, "UPDATE items SET text = 'Often again' WHERE rowid = 150");
    ASSERT_EQ(query_int(first, "SELECT count(*) FROM search_stale_rows"), 1);
    HistoryQuery q;
    q.text = "o";
    q.limit = 100;
    std::optional<HistoryPage> page;
    {
        HoldBetween hold(first, "SELECT item_rowid FROM search_stale_rows", [&] {
            ASSERT_TRUE(refresh_until_done(second));
            EXPECT_EQ(query_int(second, "SELECT count(*) FROM search_stale_rows"), 0);
        });
        auto found = search_history(first, q);
        ASSERT_TRUE(found) << found.error().message;
        ASSERT_TRUE(hold.held());
        page = *found;
    }
    auto reference = search_history_reference(first, q);
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(page->total, 300u);
    EXPECT_EQ(*page, *reference);
}

}  // namespace
}  // namespace quorvel
