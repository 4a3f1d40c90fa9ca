/*
 * Checks the mapping from code pages to encodings and the decoding of bytes to UTF-16, mostly
 * through tables of cases. The decoding table goes through decode_text, which builds a new decoder
 * for each case, so no case can depend on the one before it. The last test shares one TextDecoder
 * and one output string instead, to show what open converters keep between calls.
 */
#include "rich_text/text_encoding.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The rows 1249 and 1259 sit just outside the accepted run 1250 to 1258, and 4294967295 is the
// largest value the parameter can hold.
TEST(EncodingForCodePage, NamesAndLabels) {
    struct Case {
        std::uint32_t code_page;
        std::string_view name;  // empty: none
    } cases[] = {
        {932, "shift_jis"},
        {936, "gbk"},
        {949, "euc-kr"},
        {950, "big5"},
        {65001, "utf-8"},
        {874, "windows-874"},
        {1250, "windows-1250"},
        {1252, "windows-1252"},
        {1258, "windows-1258"},
        {1249, ""},
        {1259, ""},
        {437, ""},
        {20127, ""},
        {28591, ""},
        {0, ""},
        {4294967295u, ""},
    };
    for (const auto& c : cases) {
        auto encoding = encoding_for_code_page(c.code_page);
        if (c.name.empty()) {
            EXPECT_FALSE(encoding) << c.code_page;
        } else {
            // ASSERT leaves the test here when there is no encoding, so the next line never
            // dereferences an empty optional.
            ASSERT_TRUE(encoding) << c.code_page;
            EXPECT_EQ(encoding_name(*encoding), c.name) << c.code_page;
        }
    }
}

// Decodings where ICU's own tables and the web's differ, pinned to the web's values.
TEST(TextDecoding, FollowsTheWebWhereIcuDiffers) {
    struct Case {
        std::string_view id;
        TextEncoding encoding;
        // Built from a plain literal, so the view ends at the first zero byte and a case can't
        // contain one. A hex escape takes every hex digit that follows it, which is why "a\xFF"
        // and "b" are separate literals.
        std::string_view bytes;
        std::u16string expected;
    } cases[] = {
        {"1252-euro", TextEncoding::windows_1252, "\x80", u"\u20AC"},
        {"1252-holes-are-c1", TextEncoding::windows_1252, "\x81\x8D\x8F\x90\x9D",
         u"\u0081\u008D\u008F\u0090\u009D"},
        {"1252-9f", TextEncoding::windows_1252, "\x9F", u"\u0178"},
        {"1252-latin", TextEncoding::windows_1252, "caf\xE9", u"caf\u00E9"},
        {"1250-holes-are-c1", TextEncoding::windows_1250, "\x81\x83\x88\x90\x98",
         u"\u0081\u0083\u0088\u0090\u0098"},
        {"1255-ca", TextEncoding::windows_1255, "\xCA", u"\u05BA"},
        {"1255-hole", TextEncoding::windows_1255, "\xD9", u"\uFFFD"},
        {"874-hole-not-private-use", TextEncoding::windows_874, "\xDB\xFC", u"\uFFFD\uFFFD"},
        {"874-euro", TextEncoding::windows_874, "\x80", u"\u20AC"},
        {"gbk-two-bytes", TextEncoding::gbk, "\xC4\xE3\xBA\xC3", u"\u4F60\u597D"},
        {"gbk-80-is-euro", TextEncoding::gbk, "\x80", u"\u20AC"},
        {"gbk-four-bytes", TextEncoding::gbk, "\x81\x30\x81\x30", u"\u0080"},
        {"gbk-ff", TextEncoding::gbk,
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"sjis-ascii-kept", TextEncoding::shift_jis, "\x5C\x7E", u"\\~"},
        {"sjis-80", TextEncoding::shift_jis, "\x80", u"\u0080"},
        {"sjis-a0-refused", TextEncoding::shift_jis, "\xA0", u"\uFFFD"},
        {"sjis-nec-row", TextEncoding::shift_jis, "\x87\x40", u"\u2460"},
        {"sjis-katakana", TextEncoding::shift_jis, "\xB1", u"\uFF71"},
        {"euc-kr-uhc", TextEncoding::euc_kr, "\x81\x41\xB0\xA1", u"\uAC02\uAC00"},
        {"big5", TextEncoding::big5, "\xA4\x40\xA1\x45", u"\u4E00\u2027"},
        {"utf8-malformed", TextEncoding::utf_8, "\xE4\xBD\xA0\xFF\xE4\xBD", u"\u4F60\uFFFD\uFFFD"},
        {"utf8-supplementary", TextEncoding::utf_8, "\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    // EXPECT rather than ASSERT, so one mismatch doesn't hide the later cases; the id tells which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.encoding, as_bytes(c.bytes)), c.expected) << c.id;
}

TEST(TextDecoding, ConverterIsReusedAcrossCalls) {
    TextDecoder decoder;
    std::u16string out;
    // A sequence cut between two calls is not carried over: each call is a complete text, so the
    // lone lead byte is refused and the next call pairs E3 BA.
    decoder.decode_append(TextEncoding::gbk, as_bytes("\xC4"), out);
    decoder.decode_append(TextEncoding::gbk, as_bytes("\xE3\xBA\xC3"), out);
    // A second encoding opens its own converter and appends to the same string.
    decoder.decode_append(TextEncoding::windows_1252, as_bytes("\x80"), out);
    // In order: C4 alone gives U+FFFD, E3 BA gives U+612B, the C3 left at the end of the second
    // call gives U+FFFD, and 80 in windows-1252 gives U+20AC.
    EXPECT_EQ(out, u"\uFFFD\u612B\uFFFD\u20AC");
}

}  // namespace
}  // namespace quorvel
