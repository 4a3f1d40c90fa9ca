/*
 * Pins down how header values are read and which part of a clipboard block is chosen. The header
 * tests pass raw lines to find_html_header_value(); the fragment tests build whole blocks and
 * compare the bytes that html_fragment() returns. Table cases carry an id that is printed when a
 * comparison fails.
 */
#include "rich_text/html_format.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The "passed over" cases put a good line after the bad one, so the expected number shows that the
// search went on.
TEST(HtmlHeaderValue, Lines) {
    struct Case {
        std::string_view id, bytes, key;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"plus-and-zeros", "Version:0.9\r\nStartFragment:+000123\r\n", "StartFragment:", 123},
        {"spaces-around", "StartFragment:  42 \r\n", "StartFragment:", 42},
        {"last-line-unterminated", "a\nEndFragment:7", "EndFragment:", 7},
        {"negative-passed-over", "StartFragment:-5\nStartFragment:9\n", "StartFragment:", 9},
        {"empty-passed-over", "StartFragment:\r\nStartFragment:10\r\n", "StartFragment:", 10},
        {"first-parsing-line-wins", "StartFragment:1\nStartFragment:2\n", "StartFragment:", 1},
        {"max-u64", "EndHTML:18446744073709551615", "EndHTML:", 18446744073709551615u},
        {"overflow", "EndHTML:18446744073709551616", "EndHTML:", std::nullopt},
        {"two-signs", "EndHTML:++1", "EndHTML:", std::nullopt},
        {"inner-space", "EndHTML:1 2", "EndHTML:", std::nullopt},
        {"key-not-at-line-start", " StartHTML:5", "StartHTML:", std::nullopt},
        {"key-case-matters", "starthtml:5", "StartHTML:", std::nullopt},
        {"invalid-utf8-passed-over", "StartHTML:5\xFF\nStartHTML:6", "StartHTML:", 6},
        {"missing", "Version:1.0", "StartHTML:", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_html_header_value(as_bytes(c.bytes), c.key), c.expected) << c.id;
}

TEST(HtmlHeaderValue, OnlyTheFirst8KiBAreSearched) {
    // The part after the filler is 13 bytes long: the newline, ten for "StartHTML:" and two
    // digits. The temporary string may die with this statement because the result is a number, not
    // a view.
    auto value_after = [](std::size_t filler) {
        return find_html_header_value(as_bytes(std::string(filler, 'x') + "\nStartHTML:12"), "StartHTML:");
    };
    EXPECT_EQ(value_after(8192 - 13), std::optional<std::uint64_t>(12));  // ends on byte 8192
    EXPECT_EQ(value_after(8192 - 12), std::optional<std::uint64_t>(1));   // the last digit is cut off
    EXPECT_EQ(value_after(8192 - 9), std::nullopt);                       // only "StartHTM" is left
}

TEST(HtmlFragment, Choice) {
    // Offsets point at "<b>f</b>" (fragment), markers surround "<i>m</i>", StartHTML/EndHTML at "<u>h</u>".
    std::string body = "<u>h</u><!--StartFragment--><i>m</i><!--EndFragment--><b>f</b>";
    // Offsets count from the start of the block, so the 98 header bytes are added: "<b>" lies at
    // 54 in the body and at 152 in the block.
    auto offset_of = [&](std::string_view part) { return std::to_string(98 + body.find(part)); };
    auto doc = [&](bool fragment, bool html) {
        std::string header;
        header += fragment ? "StartFragment:" + offset_of("<b>") + "\n" : "StartFragment:x\n";
        header += fragment ? "EndFragment:" + std::to_string(98 + body.size()) + "\n" : "EndFragment:x\n";
        header += html ? "StartHTML:" + offset_of("<u>") + "\nEndHTML:" + offset_of("<!--S") + "\n" : "";
        // Padding to a fixed length lets the offsets be computed before the header is complete. A
        // header that grew past 98 bytes would be cut and its offsets would no longer fit.
        header.resize(98, ' ');
        return header + body;
    };
    auto choose = [](const std::string& d) { return std::string(as_text(html_fragment(as_bytes(d)))); };
    EXPECT_EQ(choose(doc(true, true)), "<b>f</b>");
    // "x" is no number, so the fragment offsets fail and the comment markers win over the valid
    // StartHTML range.
    EXPECT_EQ(choose(doc(false, true)), "<i>m</i>");

    std::string no_markers = doc(false, true);
    // The marker is overwritten with as many spaces as it had characters, which keeps the
    // StartHTML and EndHTML offsets right.
    no_markers.replace(no_markers.find("<!--StartFragment-->"), 20, std::string(20, ' '));
    EXPECT_EQ(choose(no_markers), "<u>h</u>");

    std::string plain = "<p>all</p>";
    EXPECT_EQ(choose(plain), plain);
}

// Where no choice applies the whole document is expected back. In "end-at-length" the two header
// lines take 17 and 15 bytes, so "ab" covers 32 to 34 and an end equal to the length is accepted.
TEST(HtmlFragment, RangesOutsideTheDocumentFallBack) {
    struct Case {
        std::string_view id, document, expected;
    } cases[] = {
        {"end-past-length", "StartFragment:0\nEndFragment:999\n", "StartFragment:0\nEndFragment:999\n"},
        {"start-equals-end", "StartFragment:5\nEndFragment:5\n", "StartFragment:5\nEndFragment:5\n"},
        {"end-at-length", "StartFragment:32\nEndFragment:34\nab", "ab"},
        {"only-first-start-marker", "<!--StartFragment-->a<!--StartFragment-->b",
         "<!--StartFragment-->a<!--StartFragment-->b"},
        {"end-marker-before-start", "<!--EndFragment--><!--StartFragment-->x",
         "<!--EndFragment--><!--StartFragment-->x"},
    };
    for (const auto& c : cases) EXPECT_EQ(as_text(html_fragment(as_bytes(c.document))), c.expected) << c.id;
}

}  // namespace
}  // namespace quorvel
