/*
 * Checks which format supplies the text, which error wins when none does, and the exact size limit
 * of the HTML path. The cases go through extract_rich_text with whole format maps, so fragment
 * extraction, rendering and the RTF scan run together.
 */
#include "rich_text/rich_text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// An "HTML Format" block as browsers write it, with correct offsets.
Bytes html_format(std::string_view fragment) {
    const std::string before = "<html><body>\r\n<!--StartFragment-->";
    const std::string after = "<!--EndFragment-->\r\n</body>\r\n</html>";
    auto header = [](std::size_t start_html, std::size_t end_html, std::size_t start, std::size_t end) {
        char buffer[200];
        std::snprintf(buffer, sizeof buffer,
                      "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\n"
                      "EndFragment:%010zu\r\n",
                      start_html, end_html, start, end);
        return std::string(buffer);
    };
    // Offsets are padded to ten digits, so the header has the same length whatever they are, and a
    // call with zeros can measure it. That length is 105; with the 34 bytes of `before`, the
    // fragment "html" runs from 139 to 143.
    std::size_t length = header(0, 0, 0, 0).size();
    std::size_t start = length + before.size();
    std::size_t end = start + fragment.size();
    std::string block =
        header(length, end + after.size(), start, end) + before + std::string(fragment) + after;
    // A terminating zero, which the extractor cuts off together with anything after it.
    block.push_back('\0');
    return to_bytes(block);
}

TEST(ExtractRichText, ChoosesAndReports) {
    const Bytes good_rtf = to_bytes(R"({\rtf1 from rtf})");
    // Its only output is a line feed, which is trimmed away: neither a text nor a failure, so an
    // earlier HTML error stays the one reported.
    const Bytes empty_rtf = to_bytes(R"({\rtf1 \par})");
    const Bytes bad_rtf = to_bytes(R"({\rtf1 cut)");
    const Bytes blank_html = html_format("<p> </p>");
    // 0xE9 starts a three-byte UTF-8 sequence, but no continuation byte follows.
    const Bytes not_utf8 = html_format("caf\xE9");
    // An empty `error` means success is expected; otherwise `text` is not looked at. The case with
    // an inner zero byte passes its length, 8 + 1 + 8 = 17, because a plain literal would end at
    // the zero.
    struct Case {
        std::string_view id;
        FormatMap formats;
        std::string_view text, error;
    } cases[] = {
        {"html-fragment",
         {{"HTML Format", html_format("<b>x</b> <em>y</em> <code>z</code>")}},
         "**x** *y* `z`",
         ""},
        {"html-fragment-of-inline-markup",
         {{"HTML Format", html_format("<b>bold</b> and <i>it</i>")}},
         "**bold** and it",
         ""},
        {"html-wins-over-rtf",
         {{"HTML Format", html_format("html")}, {"Rich Text Format", good_rtf}},
         "html",
         ""},
        {"blank-html-alone", {{"HTML Format", blank_html}}, "", "此富文本没有可提取的文字，未保存这次复制"},
        {"blank-html-then-rtf",
         {{"HTML Format", blank_html}, {"Rich Text Format", good_rtf}},
         "from rtf",
         ""},
        {"bad-html-then-rtf", {{"HTML Format", not_utf8}, {"Rich Text Format", good_rtf}}, "from rtf", ""},
        {"bad-html-empty-rtf",
         {{"HTML Format", not_utf8}, {"Rich Text Format", empty_rtf}},
         "",
         "HTML 剪贴板不是有效的 UTF-8"},
        {"bad-html-bad-rtf",
         {{"HTML Format", not_utf8}, {"Rich Text Format", bad_rtf}},
         "",
         "RTF 分组未结束"},
        {"rtf-alone", {{"Rich Text Format", good_rtf}}, "from rtf", ""},
        {"other-formats-ignored",
         {{"text/html", to_bytes("<b>x</b>")}},
         "",
         "此富文本没有可提取的文字，未保存这次复制"},
        {"html-cut-at-zero", {{"HTML Format", to_bytes(std::string("<p>a</p>\0<p>b</p>", 17))}}, "a", ""},
        {"leading-space-kept", {{"HTML Format", to_bytes("<pre>  x  </pre>")}}, "  x", ""},
    };
    for (const auto& c : cases) {
        auto text = extract_rich_text(c.formats);
        if (c.error.empty()) {
            // Must be an ASSERT: the next line dereferences the result, which is valid only on
            // success.
            ASSERT_TRUE(text) << c.id << ": " << text.error().message;
            EXPECT_EQ(*text, c.text) << c.id;
        } else {
            ASSERT_FALSE(text) << c.id;
            EXPECT_EQ(text.error().message, c.error) << c.id;
            EXPECT_EQ(text.error().kind, ErrorKind::invalid_input) << c.id;
        }
    }
}

TEST(ExtractRichText, OneMebibyteBound) {
    std::string exact(1'048'576, 'a');
    // Spaces at 100, 201, 302 and so on leave words of 100 letters, giving the wrapper places to
    // break without changing the byte count.
    for (std::size_t i = 100; i < exact.size(); i += 101) exact[i] = ' ';
    // The text must end in a letter; a space there would be trimmed and the size would come out
    // short.
    exact.back() = 'a';
    auto at_limit = extract_rich_text({{"HTML Format", to_bytes(exact)}});
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), exact.size());  // one word per line: each wrapping space became a line feed

    // One byte more than the limit, 1,048,577, is enough to be refused.
    auto over = extract_rich_text({{"HTML Format", to_bytes(exact + "b")}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "提取的文字超过 1 MiB 限制");
}

}  // namespace
}  // namespace quorvel
