/*
 * Compares the encoded replies with literal JSON, which fixes key order, null handling and
 * escaping. Empty input is covered as well as filled, because empty lists must still be written as
 * arrays.
 */
#include <gtest/gtest.h>

#include "quorvel/model/results.hpp"

namespace quorvel {
namespace {

TEST(Results, EmptyPageAndCursorEscaping) {
    EXPECT_EQ(encode_page_response({}), R"({"items":[],"nextCursor":null,"total":0})");
    HistoryPage page;
    // A negative time and an id with a quote show that the cursor is written as a signed number
    // and an escaped string.
    page.next_cursor = HistoryCursor{-3, "a\"b"};
    page.total = 7;
    EXPECT_EQ(encode_page_response(page), R"({"items":[],"nextCursor":[-3,"a\"b"],"total":7})");
}

TEST(Results, PageWritesItemsWithTheItemWriter) {
    HistoryPage page;
    ClipboardItem item_in_page;
    item_in_page.id = "x";
    item_in_page.kind = "text";
    page.items.push_back(item_in_page);
    // The expected page is assembled from the output of the single-item writer, so this test keeps
    // holding when members are added to items, as long as both share that writer.
    std::string item;
    serialize_clipboard_item(page.items[0], item);
    EXPECT_EQ(encode_page_response(page), R"({"items":[)" + item + R"(],"nextCursor":null,"total":0})");
}

TEST(Results, RuntimeStatusTakesPlatformFactsFromTheCaller) {
    RuntimeStatus status{
        false, "desk", "Linux", "recording", std::nullopt, "Ctrl+Shift+V", "SQLCipher 4 · Secret Service"};
    EXPECT_EQ(
        encode_runtime_status_response(status),
        R"({"paused":false,"device":"desk","platform":"Linux","captureState":"recording","lastError":null,)"
        R"("shortcut":"Ctrl+Shift+V","storageProtection":"SQLCipher 4 · Secret Service"})");
    status.last_error = "剪贴板正被占用";
    // The message is searched for together with its key, and in plain UTF-8, so escaping the
    // Chinese characters would fail here.
    EXPECT_NE(encode_runtime_status_response(status).find(R"("lastError":"剪贴板正被占用")"),
              std::string::npos);
}

TEST(Results, CountsAndClearToken) {
    EXPECT_EQ(encode_source_counts({}), "[]");
    EXPECT_EQ(encode_device_counts({}), "[]");
    EXPECT_EQ(encode_source_counts({{"a.exe", "A", 2}, {"b.exe", "B", 1}}),
              R"([{"id":"a.exe","name":"A","count":2},{"id":"b.exe","name":"B","count":1}])");
    EXPECT_EQ(encode_device_counts({{"desk", 3, true}}), R"([{"name":"desk","count":3,"isLocal":true}])");
    EXPECT_EQ(encode_clear_token_response({"t", 4, 10'000}), R"({"token":"t","count":4,"expiresAt":10000})");
}

}  // namespace
}  // namespace quorvel
