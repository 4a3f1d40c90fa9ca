/*
 * Checks the read commands against a fake desktop with a real history store behind it: exact JSON
 * for items, sources and devices, raw bytes for images, and a fixed text for each kind of failure.
 * Rows are added through the fixture, with image and OCR rows inserted straight into the store, so
 * a test can build states such as an image without stored bytes or text from an older engine. The
 * reads must leave the event list empty.
 */
#include "commands/item_reads.hpp"

#include "commands/command_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using quorvel::testing::insert_asset;
using quorvel::testing::insert_ocr;

// The two byte strings differ in length and content, so a test can tell whether the full image or
// the thumbnail came back. They are compared as they are, without being decoded as pictures.
class ItemReadsTest : public CommandTest {
  protected:
    const Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
    const Bytes thumbnail{0x89, 'P', 'N', 'G', 9};
};

TEST_F(ItemReadsTest, ArgumentsAnswersAndFailures) {
    // The 3000 places the capture that many milliseconds before the test clock's present, which
    // gives the exact times expected in the JSON below.
    add_item({.id = item_id(1), .text = "hello", .fingerprint = "f1"}, 3000);
    add_item({.id = item_id(2), .text = "gone", .deleted_at = 5});
    add_item({.id = item_id(3),
              .text = "图片 2×2",
              .kind = "image",
              .source = "画图",
              .source_id = "mspaint.exe"});
    // This image gets recognised text but no stored bytes, so reading its text does not depend on
    // an image row.
    add_item({.id = item_id(4),
              .text = "图片 1×1",
              .kind = "image",
              .source = "画图",
              .source_id = "mspaint.exe"});
    // The last argument of insert_ocr is the engine version. Item 3 gets 1 and item 4 gets 2; only
    // the latter matches the current engine, so get_item drops "old words" and keeps "current
    // words".
    with_store([&](HistoryStore& store) {
        insert_asset(store, item_id(3), 2, 2, png, thumbnail);
        insert_ocr(store, item_id(3), "old words", 1);
        insert_ocr(store, item_id(4), "current words", 2);
    });
    // This matches the row's stamp only while the clock stands where it stood when item 1 was
    // added, so the clock must not be advanced in between.
    const std::int64_t first = now_ms() - 3000;

    // The counts leave out deleted items: of the four rows, item 2 is deleted, so the sources show
    // 2 and 1 and this device shows 3. Item 1 is live but is text, so get_image refuses it just
    // like an unknown id.
    expect_answers({
        refuses("get_item", "{}",
                "invalid args `id` for command `get_item`: command get_item missing required key id"),
        refuses(
            "get_item", R"({"id":7})",
            "invalid args `id` for command `get_item`: invalid type for `id`: expected a string, found an "
            "integer"),
        answers("get_item", R"({"id":")" + item_id(1) + R"("})",
                R"({"id":")" + item_id(1) +
                    R"(","text":"hello","kind":"text","source":"记事本","sourceId":"notepad.exe",)"
                    R"("device":"fake-desk","capturedAt":)" +
                    std::to_string(first) + R"(,"createdAt":)" + std::to_string(first) +
                    R"(,"favorite":false,"fingerprint":"f1","image":null,"richFormats":[],"ocr":null,)"
                    R"("originalText":null,"editedAt":null,"editUndoUntil":null})"),
        refuses("get_item", R"({"id":")" + item_id(2) + R"("})", "记录已不存在"),
        refuses("get_item", R"({"id":"no-such-item"})", "记录已不存在"),

        refuses("get_image", R"({"id":")" + item_id(3) + R"("})",
                "invalid args `thumbnail` for command `get_image`: command get_image missing required key "
                "thumbnail"),
        refuses("get_image", R"({"thumbnail":true})",
                "invalid args `id` for command `get_image`: command get_image missing required key id"),
        refuses("get_image", R"({"id":")" + item_id(3) + R"(","thumbnail":"yes"})",
                "invalid args `thumbnail` for command `get_image`: invalid type for `thumbnail`: expected a "
                "boolean, found a string"),
        refuses("get_image", R"({"id":")" + item_id(1) + R"(","thumbnail":false})",
                "图片已不存在，请刷新历史"),
        refuses("get_image", R"({"id":"no-such-item","thumbnail":false})", "图片已不存在，请刷新历史"),

        answers(
            "list_sources", "{}",
            R"([{"id":"mspaint.exe","name":"画图","count":2},{"id":"notepad.exe","name":"记事本","count":1}])"),
        answers("list_devices", "{}", R"([{"name":"fake-desk","count":3,"isLocal":true}])"),
    });

    // An image item reads with its image, and with its recognised text only when the current engine
    // made it.
    auto image = desk.call("get_item", R"({"id":")" + item_id(3) + R"("})");
    // Stops the test with the answer's text on a refusal, since a plain error message would not
    // parse as JSON.
    ASSERT_TRUE(image.ok()) << image.text;
    auto item = nlohmann::json::parse(image.text);
    EXPECT_EQ(item["image"]["width"], 2);
    EXPECT_TRUE(item["ocr"].is_null());
    auto current = desk.call("get_item", R"({"id":")" + item_id(4) + R"("})");
    ASSERT_TRUE(current.ok()) << current.text;
    EXPECT_EQ(nlohmann::json::parse(current.text)["ocr"]["text"], "current words");

    // The stored bytes, as a binary answer.
    auto full = desk.call("get_image", R"({"id":")" + item_id(3) + R"(","thumbnail":false})");
    // The kind is checked as well as the content, because the page must receive a binary body and
    // not JSON.
    EXPECT_EQ(full.kind, platform::fake::Answer::Kind::bytes);
    EXPECT_EQ(full.bytes, png);
    auto small = desk.call("get_image", R"({"id":")" + item_id(3) + R"(","thumbnail":true})");
    EXPECT_EQ(small.kind, platform::fake::Answer::Kind::bytes);
    EXPECT_EQ(small.bytes, thumbnail);

    // A deleted image is gone as well.
    sql(("UPDATE items SET deleted_at = 1 WHERE id = '" + item_id(3) + "'").c_str());
    // Only the items row was stamped, so the refusal comes from the deletion and not from lost
    // image bytes.
    expect_answers({refuses("get_image", R"({"id":")" + item_id(3) + R"(","thumbnail":true})",
                            "图片已不存在，请刷新历史")});
    EXPECT_EQ(desk.world().shell.events().size(), 0u);
}

// Follows the local device through three states: an empty history, a history with items from other
// devices only, and one with an item of its own. In the first two the command adds the entry
// itself with count 0; in the last it comes from the store's own count.
TEST_F(ItemReadsTest, ThisDeviceIsListedExactlyOnce) {
    expect_answers({
        answers("list_sources", "{}", "[]"),
        answers("list_devices", "{}", R"([{"name":"fake-desk","count":0,"isLocal":true}])"),
    });

    // Other devices only, one of them differing from this one by letter case and white space.
    add_item({.id = item_id(1), .text = "a", .device = "Phone"});
    add_item({.id = item_id(2), .text = "b", .device = "Phone"});
    // The capital letter and the trailing blank make this another device, because names are
    // compared exactly. It therefore stays non-local, and the local entry is still appended.
    add_item({.id = item_id(3), .text = "c", .device = "Fake-desk "});
    expect_answers({answers("list_devices", "{}",
                            R"([{"name":"Phone","count":2,"isLocal":false},{"name":"Fake-desk ","count":1,)"
                            R"("isLocal":false},{"name":"fake-desk","count":0,"isLocal":true}])")});

    // With items of its own, this device is at its sorted place with its count.
    add_item({.id = item_id(4), .text = "d"});
    // Item 4 names no device and so belongs to this one. Its count of 1 replaces the appended 0,
    // and no second local entry appears.
    expect_answers({answers("list_devices", "{}",
                            R"([{"name":"Phone","count":2,"isLocal":false},{"name":"Fake-desk ","count":1,)"
                            R"("isLocal":false},{"name":"fake-desk","count":1,"isLocal":true}])")});
}

TEST_F(ItemReadsTest, StoreAndLockFailuresAnswerTheFixedTexts) {
    add_item({.id = item_id(1), .text = "hello"});
    // get_item answers that the record is gone even though the row exists, since its one text
    // covers database errors too.
    break_items_table();
    expect_answers({
        refuses("get_item", R"({"id":")" + item_id(1) + R"("})", "记录已不存在"),
        refuses("list_sources", "{}", "无法读取来源应用"),
        refuses("list_devices", "{}", "无法读取来源设备"),
    });
    mend_items_table();
    // The same item is counted again after mending, so the failures above came from the table and
    // not from lost data.
    expect_answers({answers("list_sources", "{}", R"([{"id":"notepad.exe","name":"记事本","count":1}])")});

    // Poisoning comes last because nothing in this test makes the lock usable again. The lock text
    // then replaces the separate texts of all four commands.
    poison(*desk.state().runtime);
    const std::string id = item_id(1);
    expect_answers({
        refuses("get_item", R"({"id":")" + id + R"("})", "数据锁不可用"),
        refuses("get_image", R"({"id":")" + id + R"(","thumbnail":true})", "数据锁不可用"),
        refuses("list_sources", "{}", "数据锁不可用"),
        refuses("list_devices", "{}", "数据锁不可用"),
    });
}

}  // namespace
}  // namespace quorvel::desktop::commands
