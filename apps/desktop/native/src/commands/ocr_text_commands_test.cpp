// "copy_ocr_text" and "convert_ocr_to_text" as the page calls them, on the fake world with the
// program's real store.
#include "commands/ocr_text_commands.hpp"

#include "ocr/ocr_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using ocr::test_support::OcrTest;

// Without a text the key is left out, which is not the same as "text":null: copying accepts both
// as no text, converting refuses each with its own message.
std::string args_of(const std::string& id, std::optional<std::string> text) {
    nlohmann::json args{{"id", id}};
    if (text) args["text"] = *text;
    return args.dump();
}

// CF_UNICODETEXT as the clipboard holds it: UTF-16LE with a terminating zero.
Bytes unicode_block(std::u16string_view text) {
    Bytes block;
    for (char16_t unit : text) {
        // The low byte goes first: 'p' (0x0070) becomes 70 00.
        block.push_back(static_cast<std::uint8_t>(unit & 0xff));
        block.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    block.push_back(0), block.push_back(0);
    return block;
}

class OcrTextCommandsTest : public OcrTest {
  protected:
    // Empty means that the format is not on the clipboard. A copied text can never look like that,
    // since even its terminating zero takes two bytes.
    Bytes clipboard_text() {
        auto contents = desk.world().clipboard.contents();
        auto text = contents.find("CF_UNICODETEXT");
        return text == contents.end() ? Bytes{} : text->second;
    }
    // For conversions that must succeed: the answer is parsed so that a test can look at single
    // fields.
    nlohmann::json converted(int n, const std::string& text) {
        return nlohmann::json::parse(json_of(desk.call("convert_ocr_to_text", args_of(item_id(n), text))));
    }
};

TEST_F(OcrTextCommandsTest, CopyPutsTheRecognisedOrTheChosenTextOnTheClipboard) {
    // Image 1 has a current text, image 2 one of version 1 and image 3 none; item 4 is a plain
    // text, and image 5 has a text but is deleted. Only image 1 can be copied from.
    add_image(1);
    add_ocr(1, "识别的文字");
    add_image(2);
    add_ocr(2, "older text", 1);
    add_image(3);
    add_item({.id = item_id(4), .text = "plain"});
    add_image(5);
    add_ocr(5, "deleted");
    sql(("UPDATE items SET deleted_at = 1 WHERE id = '" + item_id(5) + "'").c_str());
    // One byte over the limit, 1,048,577 in all.
    const std::string over(max_ocr_command_text_bytes + 1, 'a');
    // The white space text ends in U+3000, the ideographic space, so trimming has to know more
    // than ASCII. The text with a zero in it is built with its length of 3, since it would
    // otherwise end at the zero.
    expect_answers({
        refuses(
            "copy_ocr_text", "{}",
            "invalid args `id` for command `copy_ocr_text`: command copy_ocr_text missing required key id"),
        refuses("copy_ocr_text", R"({"id":")" + item_id(1) + R"(","text":3})",
                "invalid args `text` for command `copy_ocr_text`: invalid type for `text`: expected a "
                "string, found "
                "an integer"),
        // Only from an image recognised by this version, even with a text of the caller's.
        refuses("copy_ocr_text", args_of(item_id(2), "chosen"), "请先识别图片文字"),
        refuses("copy_ocr_text", args_of(item_id(3), std::nullopt), "请先识别图片文字"),
        refuses("copy_ocr_text", args_of(item_id(4), "chosen"), "请先识别图片文字"),
        refuses("copy_ocr_text", args_of(item_id(5), std::nullopt), "请先识别图片文字"),
        refuses("copy_ocr_text", args_of("no-such-item", std::nullopt), "请先识别图片文字"),
        refuses("copy_ocr_text", args_of(item_id(1), " \n\t\u3000"), "没有可复制的文字或文字超过 1 MiB"),
        refuses("copy_ocr_text", args_of(item_id(1), over), "没有可复制的文字或文字超过 1 MiB"),
        refuses("copy_ocr_text", args_of(item_id(1), std::string("a\0b", 3)),
                "没有可复制的文字或文字超过 1 MiB"),
    });
    // No refusal has put anything on the clipboard.
    EXPECT_TRUE(clipboard_text().empty());

    // A null text counts as none, so the recognised text is copied.
    expect_answers({answers("copy_ocr_text", R"({"id":")" + item_id(1) + R"(","text":null})", "null")});
    EXPECT_EQ(clipboard_text(), unicode_block(u"识别的文字"));
    // The write is the program's own: the capture side does not record it.
    {
        // The guard lives in a block of its own, because the next command takes the same lock and
        // could not get it while this one is held.
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        EXPECT_EQ((*runtime)->own_clipboard_write, desk.world().clipboard.sequence_number());
    }
    // A chosen text keeps its white space.
    expect_answers({answers("copy_ocr_text", args_of(item_id(1), "  part\n"), "null")});
    EXPECT_EQ(clipboard_text(), unicode_block(u"  part\n"));
    // Copying changes no entry, so the list is not told to refresh.
    EXPECT_EQ(desk.world().shell.count("history_changed"), 0u);

    // The writer's five tries, whose pauses pass on the clock.
    desk.world().clock.set_auto_advance(true);
    desk.world().clipboard.hold_open(5);
    // Without the clock moving by itself the writer would wait in its first pause, as nothing else
    // advances the time during the call.
    expect_answers({refuses("copy_ocr_text", args_of(item_id(1), std::nullopt), "写入剪贴板失败，请重试")});
    desk.world().clock.set_auto_advance(false);
    break_items_table();
    // A store that cannot be read has its own text and is not taken for an image without a
    // recognition.
    expect_answers({refuses("copy_ocr_text", args_of(item_id(1), std::nullopt), "无法读取识别结果")});
    mend_items_table();
    // This comes last, since the lock stays unusable for the rest of the test.
    poison(*desk.state().runtime);
    expect_answers({refuses("copy_ocr_text", args_of(item_id(1), std::nullopt), "数据锁不可用")});
}

// Follows one text through its life as an entry: stored, captured again, deleted and brought back,
// with the same id throughout.
TEST_F(OcrTextCommandsTest, ConvertStoresTheTextAsAnEntryOfItsOwn) {
    // Only image 1 can be converted from; item 2 is a text and image 3 is deleted.
    add_image(1);
    add_item({.id = item_id(2), .text = "plain"});
    add_image(3);
    sql(("UPDATE items SET deleted_at = 1 WHERE id = '" + item_id(3) + "'").c_str());
    // Exactly the limit: accepted as it is further down, and refused here with one more byte.
    const std::string mebibyte(max_ocr_command_text_bytes, 'm');
    expect_answers({
        refuses("convert_ocr_to_text", args_of(item_id(1), std::nullopt),
                "invalid args `text` for command `convert_ocr_to_text`: command convert_ocr_to_text missing "
                "required key text"),
        refuses("convert_ocr_to_text", R"({"id":")" + item_id(1) + R"(","text":null})",
                "invalid args `text` for command `convert_ocr_to_text`: invalid type for `text`: expected a "
                "string, "
                "found null"),
        refuses("convert_ocr_to_text", args_of(item_id(1), " \n "), "请输入 1 MiB 以内的有效文字"),
        refuses("convert_ocr_to_text", args_of(item_id(1), mebibyte + "m"), "请输入 1 MiB 以内的有效文字"),
        refuses("convert_ocr_to_text", args_of(item_id(1), std::string("a\0", 2)),
                "请输入 1 MiB 以内的有效文字"),
        refuses("convert_ocr_to_text", args_of(item_id(2), "text"), "原图片已不存在"),
        refuses("convert_ocr_to_text", args_of(item_id(3), "text"), "原图片已不存在"),
        refuses("convert_ocr_to_text", args_of("no-such-item", "text"), "原图片已不存在"),
    });
    // The three are the items set up above, the deleted one included, so no refused conversion has
    // stored an entry.
    EXPECT_EQ(query_int("SELECT count(*) FROM items"), 3);
    EXPECT_EQ(desk.world().shell.count("history_changed"), 0u);

    // A new entry from the recognition, on this device; its kind by the text.
    const auto entry = converted(1, "  发票号 4417\n");
    // The white space at both ends is kept; trimming only decides whether the text is acceptable.
    EXPECT_EQ(entry["text"], "  发票号 4417\n");
    EXPECT_EQ(entry["kind"], "text");
    EXPECT_EQ(entry["source"], "图片文字识别");
    EXPECT_EQ(entry["sourceId"], "quorvel.ocr");
    EXPECT_EQ(entry["device"], desk.state().device_name);
    EXPECT_EQ(entry["capturedAt"], now_ms());
    // The text is a link only if it is an address as a whole; with " more" after it, it is a plain
    // text.
    EXPECT_EQ(converted(1, "https://example.com/a")["kind"], "link");
    EXPECT_EQ(converted(1, "https://example.com/a more")["kind"], "text");
    EXPECT_EQ(converted(1, mebibyte)["text"].get<std::string>().size(), mebibyte.size());
    // One event for each of the four conversions above, and none for the refusals.
    EXPECT_EQ(desk.world().shell.count("history_changed"), 4u);

    // The same text again is the same entry, captured again now.
    advance_ms(5000);
    // The clock has moved on by five seconds, so an entry that was found but not captured again
    // would show the old time.
    const auto again = converted(1, "  发票号 4417\n");
    EXPECT_EQ(again["id"], entry["id"]);
    EXPECT_EQ(again["capturedAt"], now_ms());

    // A deleted entry of the same text comes back with its id; a failed event does not matter.
    EXPECT_EQ(json_of(desk.call("delete_item", args_of(entry["id"].get<std::string>(), std::nullopt))),
              "null");
    // The failure is set after the delete, so that it meets the event of the conversion.
    desk.world().shell.failures().fail("emit", 1);
    const auto revived = converted(1, "  发票号 4417\n");
    EXPECT_EQ(revived["id"], entry["id"]);
    // Counts only entries that are not deleted, which shows that the old row is live again.
    EXPECT_EQ(query_int("SELECT count(*) FROM items WHERE deleted_at IS NULL AND id = '" +
                        entry["id"].get<std::string>() + "'"),
              1);

    // The arguments are in order and image 1 is still live, so only the lock can be the reason for
    // this refusal.
    poison(*desk.state().runtime);
    expect_answers({refuses("convert_ocr_to_text", args_of(item_id(1), "text"), "数据锁不可用")});
}

}  // namespace
}  // namespace quorvel::desktop::commands
