/*
 * Checks both directions of the clipboard text conversion against blocks written out byte by byte
 * or built from UTF-16 literals. Valid texts are also encoded and decoded again, which ties the
 * two functions together.
 */
#include "images/clipboard_text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Writes the low byte first whatever the host's byte order, and adds no terminating unit.
Bytes utf16(std::u16string_view units) {
    Bytes out;
    for (char16_t unit : units) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

TEST(ClipboardText, UntilFirstZeroUnit) {
    EXPECT_EQ(copy_utf16_until_nul(utf16(u"ab\0cd")), u"ab");
    EXPECT_EQ(copy_utf16_until_nul(utf16(u"\u4F60\u0100")), u"\u4F60\u0100");  // 0x00 bytes inside units
    // The odd last byte is dropped here, whereas decode_clipboard_text refuses the same block.
    EXPECT_EQ(copy_utf16_until_nul(Bytes{'a', 0, 'b'}), u"a");
    EXPECT_EQ(copy_utf16_until_nul({}), u"");
}

// An empty `error` means the block must decode. Rows with text after a zero unit give the string's
// length, because a bare literal would end at that zero. 349,526 characters of 3 bytes each make
// 1,048,578 bytes, two over the limit.
TEST(ClipboardText, Decoding) {
    struct Case {
        std::string_view id;
        Bytes block;
        std::string_view text, error;
    } cases[] = {
        {"empty", {}, "", ""},
        {"zero-unit-only", utf16(std::u16string(1, u'\0')), "", ""},
        {"trailing-block-bytes", utf16(std::u16string(u"hi\0\0zz", 6)), "hi", ""},
        {"pair", utf16(u"\U0001F600"), "\xF0\x9F\x98\x80", ""},
        {"odd", Bytes{'a', 0, 'b'}, "", "剪贴板文字格式不完整"},
        {"lone-high", utf16(u"a\xD83D"), "", "剪贴板文字不是有效的 UTF-16"},
        {"lone-low", utf16(u"\xDE00z"), "", "剪贴板文字不是有效的 UTF-16"},
        {"lone-after-zero-is-ignored", utf16(std::u16string(u"a\0\xD83D", 3)), "a", ""},
        {"one-mebibyte", utf16(std::u16string(1'048'576, u'x')), std::string_view(), ""},
        {"over-one-mebibyte", utf16(std::u16string(349'526, u'\u4F60')), "", "文字超过 1 MiB 限制"},
    };
    for (const auto& c : cases) {
        auto text = decode_clipboard_text(c.block);
        if (!c.error.empty()) {
            ASSERT_FALSE(text) << c.id;
            EXPECT_EQ(text.error().message, c.error) << c.id;
            EXPECT_EQ(text.error().kind, ErrorKind::invalid_input) << c.id;
            continue;
        }
        ASSERT_TRUE(text) << c.id << ": " << text.error().message;
        // This row's `text` is left empty, so only the size is compared.
        if (c.id == "one-mebibyte") {
            EXPECT_EQ(text->size(), 1'048'576u);
        } else {
            EXPECT_EQ(*text, c.text) << c.id;
        }
    }
}

TEST(ClipboardText, Encoding) {
    struct Case {
        std::string_view id;
        std::string text;
        Bytes block;
    } cases[] = {
        {"empty", "", {0, 0}},
        {"pair", "a\xF0\x9F\x98\x80", {0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}},
        {"two-byte-units", "\xE4\xBD\xA0\xC4\x80", {0x60, 0x4F, 0x00, 0x01, 0x00, 0x00}},
        {"not-utf8", "a\xFF", {0x61, 0x00, 0xFD, 0xFF, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_clipboard_text(c.text), c.block) << c.id;
        // The replaced byte cannot come back: 0xFF is encoded as U+FFFD, which decodes to three
        // other bytes.
        if (c.id != "not-utf8") {
            EXPECT_EQ(*decode_clipboard_text(encode_clipboard_text(c.text)), c.text) << c.id;
        }
    }
}

}  // namespace
}  // namespace quorvel
