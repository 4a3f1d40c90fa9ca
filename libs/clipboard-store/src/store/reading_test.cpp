/*
 * Tests history search and the single-item reads against a real store in a temporary directory.
 * Each test inserts rows through the fixture helpers, with small hand-picked capture times that
 * fix the order of results, and then compares what the read functions return. Deleted rows are
 * mixed in to show that search, loads and counts leave them out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quorvel/store/reading.hpp"
#include "search_reference.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class ReadingTest : public ::testing::Test {
  protected:
    // Must stay declared before the store, whose initialiser uses it. Members are destroyed in
    // reverse order, so the store goes before its directory.
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    // A failed search is recorded as a test failure and yields an empty page, so the rest of the
    // test still runs.
    HistoryPage search(HistoryQuery q) {
        auto page = search_history(store, q);
        EXPECT_TRUE(page) << page.error().message;
        return page.value_or(HistoryPage{});
    }
    std::vector<std::string> ids(const HistoryPage& page) {
        std::vector<std::string> out;
        for (const auto& item : page.items) out.push_back(item.id);
        return out;
    }
    // Sorts the ids, so expected lists must be in id order and say nothing about ranking. Only the
    // first page is looked at.
    std::vector<std::string> found(std::string text) {
        HistoryQuery q;
        q.text = std::move(text);
        auto page = search(q);
        auto out = ids(page);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ReadingTest, FilterAndLengthChecks) {
    insert_group(store, "group-empty", "空");
    // None of these names a filter: "Saved" differs from "saved" only in case, and "group-missing"
    // has the form of a group id but no group behind it.
    for (const char* bad : {"text", "Saved", "group-missing"}) {
        HistoryQuery q;
        q.filter = bad;
        EXPECT_EQ(search_history(store, q).error(), (Error{"Unknown filter", ErrorKind::invalid_input}))
            << bad;
    }
    HistoryQuery q;
    q.filter = "group-empty";
    auto page = search(q);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.total, 0u);
    EXPECT_FALSE(page.next_cursor);

    q.filter = "nope";
    // One character over the limit of 1024. The spaces count towards it, so the length is checked
    // before the text is trimmed.
    q.text = std::string(1025, ' ');
    EXPECT_EQ(search_history(store, q).error().message, "Unknown filter");  // the filter is checked first
    q.filter = "all";
    EXPECT_EQ(search_history(store, q).error(), (Error{"Search is too long", ErrorKind::invalid_input}));
    q.text = std::string(1024, ' ');  // only spaces: no text condition at all
    insert_item(store, {.id = "a", .text = "x", .captured_at = 1});
    EXPECT_EQ(search(q).total, 1u);
}

TEST_F(ReadingTest, SearchMatchesLiterallyAcrossTextSourceDeviceAndRecognisedText) {
    insert_item(store, {.id = "pct", .text = "打折 50% off", .captured_at = 1});
    insert_item(store, {.id = "fifty", .text = "50 items", .captured_at = 2});
    // Differs from "a_b" only where the underscore stands; if the underscore acted as a LIKE
    // wildcard, the search for "a_b" would find this item too. "50 items" does the same for the
    // percent sign in "50%".
    insert_item(store, {.id = "axb", .text = "axb", .captured_at = 3});
    insert_item(store, {.id = "a_b", .text = "a_b", .captured_at = 4});
    insert_item(store, {.id = "slash", .text = R"(C:\temp\x)", .captured_at = 5});
    insert_item(store, {.id = "lower", .text = "hello world", .captured_at = 6});
    insert_item(store, {.id = "accent", .text = "café", .captured_at = 7});
    insert_item(store, {.id = "src", .text = "plain", .source = "Visual Studio Code", .captured_at = 8});
    insert_item(store, {.id = "dev", .text = "plain2", .device = "书房的笔记本", .captured_at = 9});
    insert_item(store, {.id = "img", .text = "图片 · 10 × 10", .kind = "image", .captured_at = 10});
    insert_ocr(store, "img", "发票号码 12345678");
    // Contains "hello" as well, so the "HELLO" case also fails if deleted items are searched.
    insert_item(store, {.id = "gone", .text = "hello again", .captured_at = 11, .deleted_at = 12});

    using V = std::vector<std::string>;
    struct Case {
        const char* id;
        const char* text;
        V expected;
    } cases[] = {
        {"percent-is-literal", "50%", V{"pct"}},   {"underscore-is-literal", "a_b", V{"a_b"}},
        {"backslash", R"(\temp)", V{"slash"}},     {"ascii-case-folded", "HELLO", V{"lower"}},
        {"non-ascii-case-exact", "CAFÉ", V{}},     {"non-ascii-exact-match", "café", V{"accent"}},
        {"source-name", "Studio", V{"src"}},       {"device-name", "笔记本", V{"dev"}},
        {"recognised-text", "12345678", V{"img"}}, {"short-term", "50", V{"fifty", "pct"}},
        {"two-char-cjk", "发票", V{"img"}},        {"trimmed", "  world\n", V{"lower"}},
        {"deleted-never-found", "again", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.expected) << c.id;
}

TEST_F(ReadingTest, PagingLimitsCursorAndTotal) {
    // Ids run from id-1000 to id-1129, all with four digits, so their text order equals their
    // numeric order. Capture times run from 0 to 64.
    for (int i = 0; i < 130; ++i) {
        // Pairs of items share a capture time, so the id breaks ties.
        insert_item(
            store,
            {.id = "id-" + std::to_string(1000 + i), .text = "t" + std::to_string(i), .captured_at = i / 2});
    }
    // No limit gives 60, 0 is raised to 1, 1000 is lowered to 100, and 7 is used as it stands.
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t size;
    } cases[] = {{std::nullopt, 60}, {0, 1}, {1000, 100}, {7, 7}};
    for (const auto& c : cases) {
        HistoryQuery q;
        q.limit = c.limit;
        EXPECT_EQ(search(q).items.size(), c.size);
    }

    HistoryQuery q;
    q.limit = 50;
    std::vector<std::string> walked;
    // The walk takes three pages of 50, 50 and 30 items. The bound of 10 ends the loop if a cursor
    // ever fails to advance.
    for (int pages = 0; pages < 10; ++pages) {
        auto page = search(q);
        // The total counts every match, not what is left after the cursor, so it stays the same on
        // each page.
        EXPECT_EQ(page.total, 130u);
        auto got = ids(page);
        walked.insert(walked.end(), got.begin(), got.end());
        if (!page.next_cursor) {
            EXPECT_EQ(got.size(), 30u);  // the last page, exactly what was left
            break;
        }
        q.before = page.next_cursor;
    }
    ASSERT_EQ(walked.size(), 130u);
    EXPECT_EQ(walked.front(), "id-1129");
    EXPECT_EQ(walked[1], "id-1128");  // same time: higher id first
    EXPECT_EQ(walked.back(), "id-1000");

    // This cursor lies after every item, so the search starts at the newest one. With 100 of 130
    // items returned, a further page must be announced.
    q.before = HistoryCursor{INT64_MAX, ""};
    q.limit = 130;  // bounded to 100
    EXPECT_TRUE(search(q).next_cursor);
}

TEST_F(ReadingTest, ExactlyAPageLeftHasNoCursor) {
    for (int i = 0; i < 5; ++i)
        insert_item(store, {.id = "i" + std::to_string(i), .text = std::to_string(i), .captured_at = i});
    HistoryQuery q;
    q.limit = 5;
    // A full page alone must not produce a cursor, or the caller would go on to fetch an empty
    // page.
    EXPECT_FALSE(search(q).next_cursor);
}

TEST_F(ReadingTest, ListedItemsCarryTruncatedTextImageAndFormats) {
    std::string long_text;
    // Each character takes three bytes in UTF-8, so the full text has 900 bytes and the listed 240
    // characters have 720.
    for (int i = 0; i < 300; ++i) long_text += "字";
    insert_item(store, {.id = "long", .text = long_text, .captured_at = 3});
    insert_format(store, "long", "Rich Text Format", as_bytes("{\\rtf}"));
    insert_format(store, "long", "HTML Format", as_bytes("<b>"));
    insert_format(store, "long", "x-special|name", as_bytes("z"));  // names arrive from other devices
    insert_item(store, {.id = "img", .text = "图片 · 3 × 2", .kind = "image", .captured_at = 2});
    insert_asset(store, "img", 3, 2, as_bytes("pngbytes"), as_bytes("th"));
    insert_item(store, {.id = "bare", .text = "t", .captured_at = 1});

    auto page = search({});
    ASSERT_EQ(page.items.size(), 3u);
    EXPECT_EQ(page.items[0].text.size(), 240u * 3);  // 240 characters, not bytes
    EXPECT_EQ(page.items[0].rich_formats,
              (std::vector<std::string>{"HTML Format", "Rich Text Format", "x-special|name"}));
    // The 8 is the length of "pngbytes", so the size describes the full image and not the
    // thumbnail.
    EXPECT_EQ(page.items[1].image, (ImageInfo{3, 2, 8}));
    EXPECT_TRUE(page.items[2].rich_formats.empty());
    EXPECT_FALSE(page.items[2].image);
    EXPECT_FALSE(page.items[0].ocr);

    // Only the listing shortens the text; loading the single item returns all 300 characters.
    auto whole = load_item(store, "long");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, long_text);
}

TEST_F(ReadingTest, SingleItemReads) {
    insert_item(store, {.id = "img", .text = "图片 · 3 × 2", .kind = "image", .captured_at = 2});
    insert_asset(store, "img", 3, 2, as_bytes("pngbytes"), as_bytes("thumb"));
    insert_ocr(store, "img", "文字", std::nullopt, 77);
    insert_item(store, {.id = "txt", .text = "t", .captured_at = 1});
    insert_format(store, "txt", "HTML Format", as_bytes("<i>"));
    // The values are given by column position: "orig", 5 and 6 come back below as the original
    // text, edit time and undo limit.
    exec_sql(store, "INSERT INTO item_edits VALUES ('txt', 'orig', 5, 'u', 4, 6)");
    insert_item(store, {.id = "gone", .text = "g", .captured_at = 1, .deleted_at = 2});
    // The asset row exists, so only the check for a live item can keep its image from being
    // returned.
    insert_asset(store, "gone", 1, 1, as_bytes("p"), as_bytes("t"));

    auto img = load_item(store, "img");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->ocr, (OcrText{0, "文字", "zh-Hans", 77}));  // no version row: engine version 0
    EXPECT_FALSE(img->original_text);

    auto txt = load_item(store, "txt");
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->original_text, "orig");
    EXPECT_EQ(txt->edited_at, 5);
    EXPECT_EQ(txt->edit_undo_until, 6);
    const Error no_record{"Record no longer exists", ErrorKind::not_found};
    EXPECT_EQ(load_item(store, "gone").error(), no_record);
    EXPECT_EQ(load_item(store, "nothing").error(), no_record);

    EXPECT_EQ(load_image_asset(store, "img", false), to_bytes("pngbytes"));
    EXPECT_EQ(load_image_asset(store, "img", true), to_bytes("thumb"));
    // An item without an image, a deleted item and an unknown id must all give the same error.
    for (const char* id : {"txt", "gone", "nothing"}) {
        EXPECT_EQ(load_image_asset(store, id, false).error(),
                  (Error{"图片已不存在，请刷新历史", ErrorKind::not_found}))
            << id;
    }

    auto formats = load_item_formats(store, "txt");
    ASSERT_TRUE(formats);
    EXPECT_EQ(*formats, (FormatMap{{"HTML Format", to_bytes("<i>")}}));
    EXPECT_TRUE(load_item_formats(store, "gone")->empty());
    // The star opens the Result; the check is then on the optional inside it.
    EXPECT_FALSE(*load_ocr_text(store, "txt"));
}

TEST_F(ReadingTest, CountsByDeviceAndSource) {
    EXPECT_TRUE(count_by_device(store, "desk")->empty());
    EXPECT_TRUE(count_by_source(store)->empty());
    insert_item(
        store,
        {.id = "1", .text = "1", .source = "Code", .source_id = "code.exe", .device = "b", .captured_at = 1});
    insert_item(store, {.id = "2",
                        .text = "2",
                        .source = "VS Code",
                        .source_id = "code.exe",
                        .device = "a",
                        .captured_at = 2});
    insert_item(store, {.id = "3",
                        .text = "3",
                        .source = "Word",
                        .source_id = "word.exe",
                        .device = "desk",
                        .captured_at = 3});
    // If this deleted item were counted, "desk" would have 2 and move to the front, and "word.exe"
    // would have 2 as well.
    insert_item(store, {.id = "4",
                        .text = "4",
                        .source = "Word",
                        .source_id = "word.exe",
                        .device = "desk",
                        .captured_at = 4,
                        .deleted_at = 5});
    // All three counts are 1, so the names decide the order. The local mark follows the argument
    // "a", not the position.
    EXPECT_EQ(*count_by_device(store, "a"),
              (std::vector<DeviceCount>{{"a", 1, true}, {"b", 1, false}, {"desk", 1, false}}));
    EXPECT_EQ(*count_by_source(store),
              (std::vector<SourceCount>{{"code.exe", "VS Code", 2}, {"word.exe", "Word", 1}}));
}

TEST_F(ReadingTest, ListedTextOfItemsInAGroupAndFilters) {
    insert_group(store, "group-g", "组");
    insert_item(store, {.id = "fav", .text = "f", .captured_at = 1, .favorite = true});
    insert_item(store, {.id = "link", .text = "https://a.example", .kind = "link", .captured_at = 2});
    insert_item(store, {.id = "img", .text = "图片 · 1 × 1", .kind = "image", .captured_at = 3});
    insert_item(store, {.id = "grouped", .text = "g", .captured_at = 4});
    link_group(store, "grouped", "group-g");
    // Each item fits exactly one of these filters, so a filter that lets too much through shows up
    // as an extra id.
    struct Case {
        const char* filter;
        std::vector<std::string> expected;
    } cases[] = {{"saved", {"fav"}}, {"link", {"link"}}, {"image", {"img"}}, {"group-g", {"grouped"}}};
    for (const auto& c : cases) {
        HistoryQuery q;
        q.filter = c.filter;
        EXPECT_EQ(ids(search(q)), c.expected) << c.filter;
    }
    // Source and device must both match: all four items pass with "desk", and changing the device
    // alone leaves none.
    HistoryQuery q;
    q.source = "notepad.exe";
    q.device = "desk";
    EXPECT_EQ(search(q).total, 4u);
    q.device = "other";
    EXPECT_EQ(search(q).total, 0u);
}

}  // namespace
}  // namespace quorvel
