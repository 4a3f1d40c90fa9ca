/*
 * Checks the conversions against fixed byte sequences: UTF-8 to a block and back, refusal of
 * ill-formed input in both directions, and markup with and without byte order marks. Table cases
 * carry an id that is printed on failure. An ASSERT inside a loop ends the whole test at the first
 * case without the expected outcome, since the lines after it read that outcome.
 */
#include "platform/linux/x11/text_block.hpp"

#include <gtest/gtest.h>

namespace quorvel::x11 {
namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(TextBlock, Utf8BecomesLittleEndianUnitsWithOneZeroUnit) {
    struct Case {
        std::string_view id;
        std::string_view utf8;
        Bytes block;
    } cases[] = {
        {"empty", "", {0, 0}},
        {"ascii", "ab", {'a', 0, 'b', 0, 0, 0}},
        {"two-byte", "\xC3\xA9", {0xE9, 0, 0, 0}},
        {"cjk", "\xE4\xB8\xAD", {0x2D, 0x4E, 0, 0}},
        {"surrogate-pair", "a\xF0\x9F\x98\x80", {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"trailing-zeros-dropped", std::string_view("ab\0\0", 4), {'a', 0, 'b', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto block = utf8_to_text_block(as_byte_view(c.utf8));
        ASSERT_TRUE(block) << c.id;
        EXPECT_EQ(*block, c.block) << c.id;
        auto back = text_block_to_utf8(*block);
        ASSERT_TRUE(back) << c.id;
        // The expected text ends at the first zero byte; without one, find gives npos and substr
        // keeps the whole string.
        EXPECT_EQ(*back, std::string(c.utf8.substr(0, c.utf8.find('\0')))) << c.id;
    }
}

TEST(TextBlock, IllFormedUtf8IsRefused) {
    // In order: a cut-off two-byte sequence, an encoded surrogate, an overlong slash, a value
    // above U+10FFFF, and a byte that UTF-8 never uses.
    for (std::string_view bad : {"\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "ok\xFF"}) {
        auto block = utf8_to_text_block(as_byte_view(bad));
        ASSERT_FALSE(block) << bad;
        EXPECT_EQ(block.error().code, X11ErrorCode::invalid_text);
    }
}

TEST(TextBlock, BlockReadingStopsAtTheFirstZeroUnitAndRefusesBrokenUnits) {
    EXPECT_EQ(text_block_to_utf8(Bytes{'a', 0, 0, 0, 'b', 0}).value(), "a");
    EXPECT_EQ(text_block_to_utf8(Bytes{'a', 0}).value(), "a");  // no terminator at all
    EXPECT_EQ(text_block_to_utf8(Bytes{'a', 0, 0}).error().code, X11ErrorCode::invalid_text);
    // Reading ends at the zero unit, so the high surrogate D800 is left without its partner; the
    // next case opens with a low one.
    EXPECT_EQ(text_block_to_utf8(Bytes{0x00, 0xD8, 0, 0}).error().code, X11ErrorCode::invalid_text);
    EXPECT_EQ(text_block_to_utf8(Bytes{0x00, 0xDE, 'a', 0}).error().code, X11ErrorCode::invalid_text);
}

TEST(TextBlock, MarkupEncodings) {
    struct Case {
        std::string_view id;
        Bytes markup;
        std::string utf8;
    } cases[] = {
        {"utf8", bytes("<b>x</b>"), "<b>x</b>"},
        {"utf8-bom", bytes("\xEF\xBB\xBF<b>"), "<b>"},
        {"trailing-zero", Bytes{'<', 'b', '>', 0}, "<b>"},
        {"utf16le-bom", Bytes{0xFF, 0xFE, '<', 0, 0x2D, 0x4E, '>', 0}, "<\xE4\xB8\xAD>"},
        {"utf16be-bom", Bytes{0xFE, 0xFF, 0, '<', 0x4E, 0x2D, 0, '>'}, "<\xE4\xB8\xAD>"},
    };
    for (const auto& c : cases) {
        auto utf8 = markup_to_utf8(c.markup);
        ASSERT_TRUE(utf8) << c.id;
        EXPECT_EQ(*utf8, c.utf8) << c.id;
    }
    EXPECT_EQ(markup_to_utf8(bytes("<b>\xFF")).error().code, X11ErrorCode::invalid_text);
    // The mark plus one byte: the odd length is refused before any unit is read.
    EXPECT_EQ(markup_to_utf8(Bytes{0xFF, 0xFE, '<'}).error().code, X11ErrorCode::invalid_text);
}

}  // namespace
}  // namespace quorvel::x11
