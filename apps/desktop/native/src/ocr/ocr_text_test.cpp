/*
 * Checks the three text rules with literal tables and with lines sized around the byte limit. The
 * normalisation and letter tests loop over cases and print the case on a failure, so a new rule
 * needs just another row. The joining test builds its lines from the limit constant and follows it
 * if it changes.
 */
#include "ocr/ocr_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::desktop::ocr {
namespace {

TEST(OcrTextTest, WhiteSpaceBetweenIdeographsIsDroppedAndKeptEverywhereElse) {
    struct Case {
        std::string_view id, text, normalized;
    };
    // Each row gives a name, the input and the expected output. In the stray byte row both spaces
    // stay: the first has a malformed byte as its next character, the second has it as the last
    // one written, and neither counts as an ideograph.
    const Case cases[] = {
        {"a space between ideographs", "中 文", "中文"},
        {"two spaces", "中  文", "中文"},
        {"an ideographic space", "中\u3000文", "中文"},
        {"a tab and a no-break space", "中\t\u00a0文", "中文"},
        {"a space, then a line feed", "中 \n文", "中\n文"},
        {"a line feed, then a space", "中\n 文", "中\n 文"},
        {"a carriage return is kept", "中\r\n文", "中\r\n文"},
        {"Latin, then an ideograph", "A 中", "A 中"},
        {"an ideograph, then Latin", "中 A", "中 A"},
        {"Latin words keep their runs", "a  b\t c", "a  b\t c"},
        {"at the start and the end", " 中 ", " 中 "},
        {"extension B and compatibility ideographs", "\U00020000 \uF900", "\U00020000\uF900"},
        {"kana are no ideographs", "か な", "か な"},
        {"a run across a line", "一 二\n三 四", "一二\n三四"},
        {"empty", "", ""},
        {"a stray byte is copied", "中 \xff 文", "中 \xff 文"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_ocr_text(c.text), c.normalized) << c.id;
}

TEST(OcrTextTest, LinesAreJoinedByLineFeedsUpToOneMebibyte) {
    auto line = [](std::string text) { return platform::OcrLine{std::move(text), {}}; };
    EXPECT_EQ(*join_ocr_lines({}), "");
    EXPECT_EQ(*join_ocr_lines({line("hello"), line("world"), line("")}), "hello\nworld\n");

    // A half is 524,288 bytes. With one byte less in the second line the sum is 524,288 + 1 +
    // 524,287 = 1,048,576, which passes; two full halves give 1,048,577.
    const std::string half(max_ocr_text_bytes / 2, 'a');
    // Two halves and the line feed between them are one byte over.
    auto exact = join_ocr_lines({line(half), line(half.substr(1))});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), max_ocr_text_bytes);
    auto over = join_ocr_lines({line(half), line(half)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "识别文字超过 1 MiB 限制");
}

TEST(OcrTextTest, LettersAndDigitsOfEveryScriptCount) {
    struct Case {
        std::string_view word;
        bool counts;
    };
    // One letter is enough, so "(x)" counts despite its brackets, while the empty word has nothing
    // to find.
    const Case cases[] = {{"a", true},  {"中", true},   {"7", true},  {"٣", true}, {"Ⅻ", true},  {"ß", true},
                          {"-", false}, {"...", false}, {"©", false}, {"", false}, {"(x)", true}};
    for (const Case& c : cases) EXPECT_EQ(has_letter_or_digit(c.word), c.counts) << c.word;
}

}  // namespace
}  // namespace quorvel::desktop::ocr
