/*
 * Exercises the RTF scan through its public function with small literal documents. One table pairs
 * inputs with the text they give, a second pairs damaged inputs with their exact messages, and a
 * last test sits on the two size limits. A change to a message's wording therefore fails here too.
 */
#include "rich_text/rtf_text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Takes a string_view so that zero bytes inside a document are passed on with the rest.
Result<std::optional<std::string>> scan(std::string_view rtf) {
    return extract_rtf_text(as_bytes(rtf));
}

// The header's brace is the first group, so both loops add one fewer: nested(3) is {\rtf1 {{x}}}.
std::string nested(std::size_t groups) {
    std::string rtf = "{\\rtf1 ";
    for (std::size_t i = 1; i < groups; ++i) rtf += '{';
    rtf += 'x';
    for (std::size_t i = 1; i < groups; ++i) rtf += '}';
    return rtf + '}';
}

TEST(RtfText, Texts) {
    using namespace std::string_literals;
    struct Case {
        std::string_view id;
        std::string rtf;
        // None differs from an empty string: the scan succeeded but found no visible character.
        std::optional<std::string> expected;  // none: no text
    } cases[] = {
        {"gbk-escapes-form-one-character", R"({\rtf1\ansi\ansicpg936 \'c4\'e3\'ba\'c3})", "你好"},
        {"par", R"({\rtf1 a\par b})", "a\nb"},
        {"unicode-fallback-dropped", R"({\rtf1\uc1 \u20320?\u22909?})", "你好"},
        {"uc0-keeps-fallback", R"({\rtf1\uc0 \u20320?\u22909?})", "你?好?"},
        {"uc2-drops-two", R"({\rtf1\uc2 \u20320??x})", "你x"},
        {"uc-restored-after-group", R"({\rtf1{\uc0 a}\u20320?b})", "a你b"},
        {"negative-u-is-high-unit", R"({\rtf1\u-3?})", "\xEF\xBF\xBD"},  // U+FFFD written as -3
        {"surrogate-pair", R"({\rtf1\u-10179?\u-8704?})", "\xF0\x9F\x98\x80"},
        {"unpaired-surrogate", R"({\rtf1\u-10179?x})", "\xEF\xBF\xBDx"},
        {"font-table-ignored", R"({\rtf1{\fonttbl{\f0 Arial;}}x})", "x"},
        {"star-destination-ignored", R"({\rtf1{\*\generator W;}y})", "y"},
        {"field-result-kept", R"({\rtf1{\field{\*\fldinst HYPERLINK "u"}{\fldrslt link}}})", "link"},
        {"symbols", R"({\rtf1 \tab\bullet\emdash\endash\lquote\rquote\ldblquote\rdblquote x})",
         "\t\u2022\u2014\u2013\u2018\u2019\u201C\u201Dx"},
        {"control-symbols", R"({\rtf1 a\~b\-c\_d\\\{\}})", "a\u00A0b\u00ADc\u2011d\\{}"},
        {"line-breaks-ignored", "{\\rtf1 a\r\nb\\\nc}", "abc"},
        {"space-after-word-is-delimiter", R"({\rtf1\b bold\b0  two})", "bold two"},
        {"default-code-page-1252", R"({\rtf1 caf\'e9 \'80})", "café €"},
        {"ansicpg-without-parameter", R"({\rtf1\ansicpg\'80})", "€"},
        {"code-page-restored", R"({\rtf1{\ansicpg1251\'e0}\'e0})", "аà"},
        {"hex-in-skip-count", R"({\rtf1\uc1\u20320\'3fz})", "你z"},
        {"bin-skipped-in-font-table", "{\\rtf1{\\fonttbl\\bin5 }}{{\\}x}"s, "x"},
        {"bin-skips-bytes",
         "{\\rtf1 a\\bin3 \x00}\x01"
         "b}"s,
         "ab"},
        {"zero-bytes-ignored", "{\\rtf1 a\0b}\0\0"s, "ab"},
        {"after-closing-ignored", R"({\rtf1 a}trailing)", "a"},
        {"trailing-white-space-removed", R"({\rtf1 a\par\par\tab })", "a"},
        {"only-white-space", R"({\rtf1 \par \tab})", std::nullopt},
        {"destination-only", R"({\rtf1{\info{\title T}}})", std::nullopt},
        {"256-groups", nested(256), "x"},
        {"lone-minus-no-parameter", R"({\rtf1\uc- x})", "x"},
        {"out-of-range-parameter-is-none", R"({\rtf1\uc99999999999 \u20320ab})", "你b"},
    };
    for (const auto& c : cases) {
        auto text = scan(c.rtf);
        ASSERT_TRUE(text) << c.id << ": " << text.error().message;
        // Compares optionals, so a missing text and a present one do not match.
        EXPECT_EQ(*text, c.expected) << c.id;
    }
}

TEST(RtfText, Refusals) {
    using namespace std::string_literals;
    // The first two cases lie either side of the header check: four bytes are too few, while the
    // bare five-byte header passes and then runs out of data. In the case cut before the final
    // brace, two groups open and one closes.
    struct Case {
        std::string_view id;
        std::string rtf;
        std::string_view error;
    } cases[] = {
        {"short", "{\\rt", "RTF 剪贴板头不完整"},
        {"header-only", "{\\rtf", "RTF 分组未结束"},
        {"not-rtf", "{\\rtx1 a}", "RTF 剪贴板头不完整"},
        {"257-groups", nested(257), "RTF 嵌套层级超过限制"},
        {"unclosed", "{\\rtf1 a", "RTF 分组未结束"},
        {"cut-before-final-brace", "{\\rtf1{\\b a}", "RTF 分组未结束"},
        {"backslash-last", "{\\rtf1 a\\", "RTF 控制序列不完整"},
        {"escape-cut", "{\\rtf1 \\'4", "RTF 转义字符不完整"},
        {"escape-not-hex", "{\\rtf1 \\'4g}", "RTF 转义字符不是十六进制数字"},
        {"bin-without-length", "{\\rtf1\\bin x}", "RTF 二进制长度缺失"},
        {"bin-negative", "{\\rtf1\\bin-1 x}", "RTF 数值不能为负数"},
        {"bin-past-end", "{\\rtf1\\bin9 abc}", "RTF 二进制数据不完整"},
        {"uc-negative", "{\\rtf1\\uc-1 x}", "RTF 数值不能为负数"},
        {"unknown-code-page", "{\\rtf1\\ansicpg437 x}", "暂不支持这个 RTF 文字编码"},
        {"u-without-value", "{\\rtf1\\u x}", "RTF Unicode 值缺失"},
    };
    for (const auto& c : cases) {
        auto text = scan(c.rtf);
        ASSERT_FALSE(text) << c.id;
        EXPECT_EQ(text.error().message, c.error) << c.id;
        // The kind is checked for each case, because callers get the same ErrorKind whichever rule
        // refused the data.
        EXPECT_EQ(text.error().kind, ErrorKind::invalid_input) << c.id;
    }
}

TEST(RtfText, SizeBounds) {
    // Exactly at the limit: all the letters wait undecoded until the closing brace, and the scan
    // bound refuses only larger sums.
    std::string big = "{\\rtf1 " + std::string(1'048'576, 'a') + "}";
    ASSERT_TRUE(scan(big));
    EXPECT_EQ(scan(big)->value().size(), 1'048'576u);

    // The bound is tested before each read, so the scan stops with 1,048,577 letters held, before
    // the last letter and the closing brace are seen.
    std::string scan_over = "{\\rtf1 " + std::string(1'048'578, 'a') + "}";
    EXPECT_EQ(scan(scan_over).error().message, "RTF 文字超过大小限制");

    // Within the scan bound in UTF-16 units but over 1 MiB once written as UTF-8.
    std::string wide = "{\\rtf1\\uc0 ";
    // Each word adds one UTF-16 unit and its space is only the delimiter. The 400,000 units stay
    // under the scan bound, but at three bytes each the text has 1,200,000 bytes, so the later
    // check refuses it with a different message.
    for (int i = 0; i < 400'000; ++i) wide += "\\u20320 ";
    wide += "}";
    EXPECT_EQ(scan(wide).error().message, "提取的文字超过 1 MiB 限制");
}

}  // namespace
}  // namespace quorvel
