#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "quorvel/store/reading.hpp"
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

class SearchIndexTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        store = new HistoryStore(open_test_store(*dir / "history.sqlite3"));
        std::mt19937 rng(20261215);
        const char* sources[] = {"Visual Studio Code", "记事本", "Terminal_50%", "abc"};
        const char* devices[] = {"desk", "书房的笔记本", "LAPTOP", "a\\b"};
        insert_group(*store, "group-1", "g");
        for (int i = 0; i < 600; ++i) {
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
    }
    static void TearDownTestSuite() {
        delete store;
        delete dir;
    }

    static TempDir* dir;
    static HistoryStore* store;
};

TempDir* SearchIndexTest::dir = nullptr;
HistoryStore* SearchIndexTest::store = nullptr;

void expect_same_pages(HistoryStore& store, HistoryQuery q, const std::string& label) {
    for (int page = 0; page < 100; ++page) {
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

std::string plan_of(HistoryStore& store, const std::string& sql_suffix, const std::string& phrase) {
    auto stmt = sqlite::Statement::prepare(store.connection(), "EXPLAIN QUERY PLAN " + sql_suffix);
    EXPECT_TRUE(stmt) << stmt.error().message;
    if (!stmt) return {};
    stmt->bind_if_used(1, "all").bind_if_used(2, "x").bind_if_used(3, "%x%").bind_if_used(9, phrase);
    std::string plan;
    for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
        plan += stmt->text(3).value() + "\n";
    return plan;
}

TEST_F(SearchIndexTest, LongerSearchesUseTheTrigramIndexInsteadOfScanning) {
    // Capture the statements the store prepares for a three-character search.
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        store->connection(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* p, void*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
            return 0;
        },
        &statements);
    HistoryQuery q;
    q.text = "hello";
    ASSERT_TRUE(search_history(*store, q));
    sqlite3_trace_v2(store->connection(), 0, nullptr, nullptr);

    int searched = 0;
    for (const auto& sql : statements) {
        // Only our own statements; FTS5 runs statements of its own on its shadow tables.
        if (!sql.starts_with("SELECT items.") || sql.find("MATCH") == std::string::npos) continue;
        ++searched;
        std::string plan = plan_of(*store, sql, "\"hello\"");
        if (std::getenv("QUORVEL_SHOW_PLAN")) std::printf("%s\n%s\n", sql.c_str(), plan.c_str());
        // A full-text table is either searched through MATCH ("VIRTUAL TABLE INDEX 0:M...") or not at all.
        for (const char* table : {"items_fts", "ocr_fts"}) {
            std::string scan = std::string("SCAN ") + table + " VIRTUAL TABLE INDEX 0:";
            for (std::size_t at = plan.find(scan); at != std::string::npos; at = plan.find(scan, at + 1)) {
                EXPECT_EQ(plan[at + scan.size()], 'M') << plan;
            }
            EXPECT_NE(plan.find(table), std::string::npos) << plan;
        }
    }
    EXPECT_EQ(searched, 1);  // the matching rows are found once, for the total and the page

    // The general form scans both full-text tables, which is what the index spares us.
    std::string general =
        plan_of(*store, std::string("SELECT COUNT(*) FROM items WHERE ") + reference_condition, "");
    EXPECT_NE(general.find("SCAN items_fts VIRTUAL TABLE INDEX 0:\n"), std::string::npos) << general;
}

}  // namespace
}  // namespace quorvel
