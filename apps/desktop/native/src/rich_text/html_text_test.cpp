/*
 * Pins what render_html_text returns for given HTML: the exact text, or the exact failure message.
 * Short fragments go through render, which expects success and trims the end, and are compared
 * with literals in tables of cases. Tests of the limits, of nested tables and of large documents
 * call render_html_text directly, because there a failure can be the expected result or its
 * message is wanted. Their big inputs are built by repetition, and long expected texts by a small
 * word wrapper that works independently of the renderer.
 */
#include "rich_text/html_text.hpp"

#include <gtest/gtest.h>

#include "rich_text/text_limits.hpp"

namespace quorvel {
namespace {

// Trims the end because the renderer may leave white space there. A failure is recorded with the
// HTML that caused it and then becomes an empty string, so a case that expects empty text is told
// apart from a failure only by the EXPECT_TRUE.
std::string render(std::string_view html) {
    auto text = render_html_text(html, html_text_width, max_rich_text_bytes);
    EXPECT_TRUE(text) << html;
    return text ? std::string(trim_white_space_end(*text)) : std::string();
}

// The layout of the plain-text rendering, pinned case by case.
TEST(HtmlText, Golden) {
    // The id is printed when a case differs. The html and text are owned strings because some rows
    // are built by concatenation. In table-wide-cells the row would need 70 + 3 + 70 = 143
    // columns, over the 120 allowed, so it flows as text and breaks after the separator.
    struct Case {
        std::string_view id;
        std::string html, text;
    } cases[] = {
        {"marks", "<b>x</b> <em>y</em> <code>z</code>", "**x** *y* `z`"},
        {"strong-and-dt", "<strong>s</strong><dl><dt>term</dt><dd>meaning</dd></dl>",
         "**s**\n\n*term*\n  meaning"},
        {"marks-hug-their-text", "a<b> bold </b>b<i>it</i>", "a **bold** bit"},
        {"empty-marks-vanish", "a<b> </b><em></em>b", "a b"},
        {"marks-close-at-block-end", "<b>one<div>two</div>three</b>", "**one**\n**two**\n**three**"},
        {"white-space-collapses", "  a \n\t b  <span> c </span>  ", "a b c"},
        {"nbsp-kept", "a&nbsp;&nbsp;b", "a\u00A0\u00A0b"},
        {"entities", "&lt;&amp;&gt; &quot;&#x4F60;&#22909;&hellip;", "<&> \"你好…"},
        {"paragraphs", "<p>one</p><p>two</p>three", "one\n\ntwo\n\nthree"},
        {"divs-are-lines", "<div>one</div><div>two</div>", "one\ntwo"},
        {"headings", "<h1>Title</h1><p>body</p>", "Title\n\nbody"},
        {"line-breaks", "a<br>b<br><br>c", "a\nb\n\nc"},
        {"trailing-br-in-block", "<p>a<br></p><p>b</p>", "a\n\nb"},
        {"unordered-list", "<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
        {"ordered-list-start-and-value",
         "<ol start=\"9\"><li>a</li><li>b</li><li value=\"20\">c</li><li>d</li></ol>",
         "9. a\n10. b\n20. c\n21. d"},
        {"nested-lists", "<ul><li>a<ul><li>b</li><li>c<ol><li>d</li></ol></li></ul></li><li>e</li></ul>",
         "- a\n  - b\n  - c\n    1. d\n- e"},
        {"list-between-paragraphs", "<p>x</p><ul><li>a</li></ul><p>y</p>", "x\n\n- a\n\ny"},
        {"list-item-paragraphs", "<ul><li><p>a</p><p>b</p></li></ul>", "- a\n\n  b"},
        {"table-columns",
         "<table><tr><th>Name</th><th>Size</th></tr><tr><td>a.txt</td><td>3</td></tr>"
         "<tr><td>long-name.png</td><td>1024</td></tr></table>",
         "Name          | Size\n--------------+-----\na.txt         | 3\nlong-name.png | 1024"},
        {"table-without-header", "<table><tr><td>1</td><td>2</td></tr><tr><td>33</td></tr></table>",
         "1  | 2\n33 |"},
        {"table-cell-blocks-flattened", "<table><tr><td><p>a</p><p>b</p></td><td>c</td></tr></table>",
         "a b | c"},
        {"table-caption", "<table><caption>Cap</caption><tr><td>x</td></tr></table>", "Cap\nx"},
        {"table-between-text", "before<table><tr><td>x</td></tr></table>after", "before\n\nx\n\nafter"},
        {"table-wide-cells",
         "<table><tr><td>" + std::string(70, 'a') + "</td><td>" + std::string(70, 'b') + "</td></tr></table>",
         std::string(70, 'a') + " |\n" + std::string(70, 'b')},
        {"links-listed", "see <a href=\"https://example.com/docs\">the docs</a> and <a href=\"#top\">top</a>",
         "see the docs[1] and top\n\n[1]: https://example.com/docs"},
        {"link-text-is-address", "<a href=\"https://example.com\">https://example.com</a>",
         "https://example.com"},
        {"mail-link", "<a href=\"mailto:a@b.c\">a@b.c</a>", "a@b.c"},
        {"script-link-not-listed", "<a href=\"JavaScript:go()\">go</a>", "go"},
        {"empty-link-not-listed", "<a href=\"https://e.com\"><img src=\"x.png\"></a>", ""},
        {"image-alt", "a <img src=\"x\" alt=\"pic\"> b", "a pic b"},
        {"pre-kept", "<p>x</p><pre>\n  a  b\n\tc\n</pre><p>y</p>", "x\n\n  a  b\n\tc\n\ny"},
        {"blockquote", "<blockquote><p>one</p><p>two</p></blockquote>", "> one\n>\n> two"},
        {"hidden-content",
         "<head><title>T</title><style>p{}</style></head><script>x()</script>"
         "<noscript>n</noscript><template>t</template>shown",
         "shown"},
        {"rule", "a<hr>b", "a\n\n---\n\nb"},
        {"meta-charset-ignored", "<meta charset=\"gbk\">你好", "你好"},
        {"unknown-elements-inline", "<foo>a</foo><x-y>b</x-y>", "ab"},
    };
    // EXPECT rather than ASSERT, so one differing case does not hide the ones after it.
    for (const auto& c : cases) EXPECT_EQ(render(c.html), c.text) << c.id;
}

// Text at the top level of a fragment, as browsers and editors copy a part of a line, flows on
// the line of the inline elements around it; only blocks and line breaks break it.
TEST(HtmlText, TopLevelTextStaysOnItsLine) {
    // In the byte order mark row the "<" ends the last hex escape. A hex digit placed right after
    // it, such as a plain "b", would be read as part of the escape.
    struct Case {
        std::string_view id;
        std::string html, text;
    } cases[] = {
        {"between-inline-elements", "<b>bold</b> and <i>it</i>", "**bold** and it"},
        {"after-an-inline-element", "<em>one</em> two", "*one* two"},
        {"entity-between-elements", "<b>a</b>&amp;<code>b</code>", "**a**&`b`"},
        {"browser-spans",
         R"(<span style="color: rgb(32, 33, 36); font-family: Arial;">Hello</span><span> world</span>, )"
         R"(<span>again</span>)",
         "Hello world, again"},
        {"browser-link",
         R"(<span>see </span><a href="https://example.com/x" style="color: blue;">the page</a> for more)",
         "see the page[1] for more\n\n[1]: https://example.com/x"},
        {"after-a-br", "<b>one</b><br>two", "**one**\ntwo"},
        {"after-brs-in-spans", "<span>one</span><br>two<br><br><span>three</span> four",
         "one\ntwo\n\nthree four"},
        {"after-a-block", "<div>one</div>two <b>three</b>", "one\ntwo **three**"},
        {"after-a-paragraph", "<p>one</p><b>two</b> three", "one\n\n**two** three"},
        {"in-a-whole-document",
         "<html><head><title>T</title></head><body><b>bold</b> and <i>it</i></body></html>",
         "**bold** and it"},
        {"after-a-byte-order-mark", "\xEF\xBB\xBF<b>bold</b> and it", "**bold** and it"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.html), c.text) << c.id;
}

TEST(HtmlText, WrapsAt120Columns) {
    std::string words;
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i % 10) + " ";
    // The input is 30 times 6 bytes, 180 in all. Byte 119 is the space that turns into the line
    // break, the second line is the 59 bytes from 120 on (ten words and nine spaces), and the
    // final space is dropped.
    std::string text = render("<p>" + words + "</p>");
    // 30 words of 5 letters: 20 fit in 120 columns (119 with the spaces between them).
    EXPECT_EQ(text, words.substr(0, 119) + "\n" + words.substr(120, 59));

    // Chinese breaks between characters, two columns each.
    std::string chinese;
    // 70 characters take 140 columns, enough to need a second line.
    for (int i = 0; i < 70; ++i) chinese += "字";
    std::string wrapped = render(chinese);
    ASSERT_NE(wrapped.find('\n'), std::string::npos);
    // 120 columns hold 60 characters of two columns, and find counts bytes: three for each
    // character in UTF-8.
    EXPECT_EQ(wrapped.find('\n'), 60u * 3);

    // A word longer than the line stays whole.
    std::string url(200, 'u');
    // The 200-column word fits on no line, so it gets one to itself, and the short words before
    // and after it are pushed onto their own lines.
    EXPECT_EQ(render("a " + url + " b"), "a\n" + url + "\nb");

    // List items wrap under their text.
    std::string item = render("<ul><li>" + words + "</li></ul>");
    EXPECT_EQ(item.substr(0, 2), "- ");
    // If the item had not wrapped, find would give npos and npos + 1 is 0. The substring would
    // then be the whole item, starting with "- ", and the next check would fail.
    auto second = item.substr(item.find('\n') + 1);
    EXPECT_EQ(second.substr(0, 2), "  ");
    // Exactly two spaces of indent: the third character already belongs to a word.
    EXPECT_NE(second[2], ' ');
}

TEST(HtmlText, Limits) {
    std::string deep;
    // The divs are never closed, so each one nests inside the one before.
    for (std::size_t i = 0; i < max_html_depth; ++i) deep += "<div>";
    EXPECT_TRUE(render_html_text(deep + "x", html_text_width, max_rich_text_bytes));
    // One element more than the 256 accepted just above, which fixes the bound on both sides.
    auto too_deep = render_html_text(deep + "<div>x", html_text_width, max_rich_text_bytes);
    ASSERT_FALSE(too_deep);
    // The message is written out instead of using html_render_error, so a change to that constant
    // shows up here.
    EXPECT_EQ(too_deep.error().message, "无法提取 HTML 文字");

    // The spaces set below break this into words of about 100 letters. That leaves 1,980,001
    // letters, nearly twice the limit of 1,000,000 even with the spaces left out.
    std::string many(2'000'000, 'a');
    for (std::size_t i = 100; i < many.size(); i += 100) many[i] = ' ';
    auto too_long = render_html_text(many, html_text_width, 1'000'000);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "提取的文字超过 1 MiB 限制");

    // White space does not count towards the limit: the caller trims it.
    std::string spaced = "<pre>" + std::string(200, 'a') + std::string(3'000'000, '\n') + "</pre>";
    // Only 200 bytes are visible against a limit of 1,000. The three million line breaks would
    // exceed it many times over if they counted.
    auto rendered = render_html_text(spaced, html_text_width, 1'000);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(trim_white_space_end(*rendered), std::string(200, 'a'));
}

// Returns an owned copy, so callers may pass a temporary string as the chunk: it lives until the
// end of the calling expression.
std::string repeated(std::string_view chunk, std::size_t times) {
    std::string out;
    out.reserve(chunk.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += chunk;
    return out;
}

// Lines of `words` one-column words, as many per line as fit in 120 columns.
std::string wrapped_words(const std::vector<std::string>& words) {
    std::string out, line;
    for (const std::string& word : words) {
        // The 1 is the space before the word. One-letter words fit 60 to a line (119 columns),
        // since a 61st would make 121. The empty check keeps an overlong word from putting a blank
        // line before itself. Sizes are bytes, which equal columns only for ASCII words.
        if (!line.empty() && line.size() + 1 + word.size() > html_text_width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line gets no line break, which matches a rendered text whose end was trimmed.
    return out + line;
}

// Makes the given HTML the content of the only cell of an outer table. The view is copied into a
// string so that it can be joined with the literals.
std::string in_a_cell(std::string_view html) {
    return "<table><tr><td>" + std::string(html) + "</td></tr></table>";
}

// Tables inside cells, where text is not wrapped, and tables whose rows a wide cell pads: their
// exact text, or the length failure once their text passes the limit.
TEST(HtmlText, NestedAndPaddedTables) {
    constexpr std::string_view too_long = "提取的文字超过 1 MiB 限制";
    const std::string wide(50'000, 'a');
    struct Case {
        std::string id;
        std::string html;
        std::string text;  // or too_long
    };
    // One word for each narrow row. If those rows were padded to the wide cell instead, they would
    // take 30,000 times 50,000 columns.
    std::vector<std::string> one_column_words(30'000, "b");
    // The wide cell fills its own line, so the wrapped words start with the separator after it and
    // the "x" of its row.
    std::vector<std::string> two_column_words{"|", "x"};
    // Row 0 is the wide one, so counting from 1 to 39 matches the 39 short rows in the HTML. Each
    // adds its two cells and the separator between them.
    for (int row = 1; row < 40; ++row) two_column_words.insert(two_column_words.end(), {"b", "|", "c"});
    // The failing cases reach the limit in different ways. The short rows hold only about 220,000
    // bytes of cell text, so it is their padding that passes it. The last two cases hold 600 cells
    // of 2,000 bytes, 1,200,000 in the cells alone.
    const Case cases[] = {
        {"nested-columns",
         "<table><tr><td><table><tr><td>a</td><td>bb</td></tr><tr><td>ccc</td><td>d</td></tr></table></td>"
         "<td>x</td></tr></table>",
         "a   | bb ccc | d | x"},
        // Rows of one narrow cell under a very wide one: no padding after a row's last cell.
        {"nested-one-column-under-a-wide-cell",
         in_a_cell("<table><tr><td>" + wide + "</td></tr>" + repeated("<tr><td>b</td></tr>", 30'000) +
                   "</table>"),
         wide + "\n" + wrapped_words(one_column_words)},
        // A cell wider than the line: the rows flow as text instead of padding the narrow cells.
        {"nested-two-columns-under-a-wide-cell",
         in_a_cell("<table><tr><td>" + wide + "</td><td>x</td></tr>" +
                   repeated("<tr><td>b</td><td>c</td></tr>", 39) + "</table>"),
         wide + "\n" + wrapped_words(two_column_words)},
        // Every short row padded across 2,000 columns of 100: past the limit after a few rows.
        {"nested-short-rows-under-many-columns",
         in_a_cell("<table><tr>" + repeated("<td>" + std::string(100, 'w') + "</td>", 2'000) + "</tr>" +
                   repeated("<tr><td>b</td></tr>", 20'000) + "</table>"),
         std::string(too_long)},
        // A header of narrow cells padded to 10,300 columns of 100: its line alone passes the limit,
        // while the cells themselves stay below it.
        {"nested-header-row-past-the-limit",
         in_a_cell("<table><tr>" + repeated("<th>h</th>", 10'300) + "</tr><tr>" +
                   repeated("<td>" + std::string(100, 'w') + "</td>", 10'300) + "</tr></table>"),
         std::string(too_long)},
        {"cells-past-the-limit",
         "<table><tr>" + repeated("<td>" + std::string(2'000, 'x') + "</td>", 600) + "</tr></table>",
         std::string(too_long)},
        {"cells-past-the-limit-nested",
         in_a_cell("<table>" + repeated("<tr><td>" + std::string(2'000, 'x') + "</td><td>y</td></tr>", 600) +
                   "</table>"),
         std::string(too_long)},
    };
    // A failed ASSERT in this loop ends the whole test, so the cases after it do not run. The
    // trace adds the id to each failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto text = render_html_text(c.html, html_text_width, max_rich_text_bytes);
        // Compares contents, so the failure message doubles as the sign that a case must fail.
        if (c.text == too_long) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message, too_long);
        } else {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(trim_white_space_end(*text), c.text);
        }
    }
}

// Documents larger than any clipboard copy, most of them markup.
TEST(HtmlText, StyledDocumentsOverFourMebibytes) {
    const std::string spans = repeated(
        R"(<span style="color:#123456; font-family: 'Segoe UI', Arial, sans-serif">x</span>)", 60'000);
    // Checks the premise of the test: 60,000 spans of 80 bytes are 4,800,000 bytes, above
    // 4,194,304. Shortening the style could bring the input below that unnoticed.
    ASSERT_GT(spans.size(), 4u << 20);
    auto text = render_html_text(spans, html_text_width, max_rich_text_bytes);
    ASSERT_TRUE(text) << text.error().message;
    // Adjacent spans join without spaces, so the text is a single word of 60,000 letters and stays
    // on one line.
    EXPECT_EQ(trim_white_space_end(*text), std::string(60'000, 'x'));

    // The letters alone are 9 bytes a paragraph, 630,000 in all. With the marks and the spaces
    // between words it is 17 bytes, 1,190,000 in all, which is why this document fails while the
    // larger part of its size is markup.
    const std::string paragraphs =
        repeated(R"(<p style="margin:0 0 8px 0"><b>word</b> <i>more</i> <code>x</code></p>)", 70'000);
    ASSERT_GT(paragraphs.size(), 4u << 20);
    auto too_long = render_html_text(paragraphs, html_text_width, max_rich_text_bytes);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "提取的文字超过 1 MiB 限制");
}

}  // namespace
}  // namespace quorvel
