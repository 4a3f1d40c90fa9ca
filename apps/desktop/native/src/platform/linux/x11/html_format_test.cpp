/*
 * Checks the block builder and the block reader against each other and against blocks laid out
 * differently. Built blocks are cut at their own offsets to show that these point where they
 * claim. Other layouts come from foreign_block or are spelled out by hand, so that each source the
 * reader falls back on is reached, and blocks with nothing usable must fail with invalid_format.
 */
#include "platform/linux/x11/html_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvel::x11 {
namespace {

using namespace std::literals;

// Reads the ten digits that build_html_format writes after the key, which must occur in the block.
long long offset_of(const std::string& block, std::string_view key) {
    auto at = block.find(std::string(key) + ":");
    return std::stoll(block.substr(at + key.size() + 1, 10));
}

// A block as another program writes it: its own header layout, offsets computed for it.
std::string foreign_block(std::string_view version, std::string_view before, std::string_view fragment,
                          std::string_view after, bool with_html_offsets) {
    auto header = [&](long long sh, long long eh, long long sf, long long ef) {
        char buffer[200];
        std::snprintf(buffer, sizeof buffer,
                      "Version:%.*s\r\nStartHTML:%08lld\r\nEndHTML:%08lld\r\n"
                      "StartFragment:%08lld\r\nEndFragment:%08lld\r\nSourceURL:https://example.test/a\r\n",
                      static_cast<int>(version.size()), version.data(), sh, eh, sf, ef);
        return std::string(buffer);
    };
    // The header is printed once with zeros just to learn its length. Each offset fills eight
    // characters, -1 included (as -0000001), so the second printing has the same length. With
    // version 0.9 that is 131 bytes; a 32-byte before and the 8-byte "<i>x</i>" then give a
    // fragment from 163 to 171.
    const auto size = static_cast<long long>(header(0, 0, 0, 0).size());
    const long long sf = size + static_cast<long long>(before.size());
    const long long ef = sf + static_cast<long long>(fragment.size());
    const long long eh = ef + static_cast<long long>(after.size());
    std::string block = with_html_offsets ? header(size, eh, sf, ef) : header(-1, -1, sf, ef);
    return block + std::string(before) + std::string(fragment) + std::string(after);
}

TEST(HtmlFormat, BuiltBlockHasConsistentOffsets) {
    // The first character takes three bytes in UTF-8, so offsets counted in characters would miss
    // the fragment's end.
    const std::string markup = "<p>\xE4\xB8\xAD <b>bold</b></p>";
    const std::string block = build_html_format(markup);
    EXPECT_TRUE(block.starts_with("Version:0.9\r\nStartHTML:0000000105\r\n"));
    const auto start_html = offset_of(block, "StartHTML"), end_html = offset_of(block, "EndHTML");
    const auto start = offset_of(block, "StartFragment"), end = offset_of(block, "EndFragment");
    EXPECT_EQ(block.substr(static_cast<std::size_t>(start_html), 6), "<html>");
    EXPECT_EQ(end_html, static_cast<long long>(block.size()));
    EXPECT_EQ(block.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), markup);
    // The comments are 20 and 18 bytes long and must touch the fragment on both sides, with no
    // line break between.
    EXPECT_EQ(block.substr(static_cast<std::size_t>(start) - 20, 20), "<!--StartFragment-->");
    EXPECT_EQ(block.substr(static_cast<std::size_t>(end), 18), "<!--EndFragment-->");
}

TEST(HtmlFormat, MarkupSurvivesTheRoundTripUnchanged) {
    // The empty markup makes both fragment offsets equal, which must still count as a usable
    // range. The sv suffix keeps the zero byte inside the last markup; a plain literal would end
    // there.
    for (std::string_view markup :
         {""sv, "<b>x</b>"sv, "<!DOCTYPE html><html><body>a</body></html>"sv, "a\r\nb\0c"sv}) {
        auto block = build_html_format(markup);
        auto back = html_from_html_format(as_byte_view(block));
        ASSERT_TRUE(back) << markup;
        EXPECT_EQ(*back, markup);
    }
}

TEST(HtmlFormat, BlocksOfOtherPrograms) {
    const std::string before = "<html><body><!--StartFragment-->", after = "<!--EndFragment--></body></html>";
    // In the hand-written block with offsets past the end, the header takes 74 bytes and the
    // document 18, so 74 to 92 is exact while 999 is refused. In the last block "x" is no number,
    // which leaves the comments as the only source.
    struct Case {
        std::string_view id;
        std::string block;
        std::string fragment;
    } cases[] = {
        {"version-0.9", foreign_block("0.9", before, "<i>x</i>", after, true), "<i>x</i>"},
        {"version-1.0-without-html-offsets", foreign_block("1.0", before, "<i>y</i>", after, false),
         "<i>y</i>"},
        {"trailing-zero", foreign_block("0.9", before, "<i>z</i>", after, true) + std::string(1, '\0'),
         "<i>z</i>"},
        {"fragment-offsets-past-the-end",
         "Version:0.9\r\nStartHTML:74\r\nEndHTML:92\r\nStartFragment:40\r\nEndFragment:999\r\n<html>whole</"
         "html>",
         "<html>whole</html>"},
        {"only-the-comments-usable",
         "Version:0.9\r\nStartFragment:x\r\n<b><!--StartFragment-->in<!--EndFragment--></b>", "in"},
    };
    for (const auto& c : cases) {
        auto fragment = html_from_html_format(as_byte_view(c.block));
        ASSERT_TRUE(fragment) << c.id << ": " << fragment.error().detail;
        EXPECT_EQ(*fragment, c.fragment) << c.id;
    }
    // These fail for different reasons: the first two have no header line, and the third has an
    // end before its start and neither document offsets nor comments to fall back on.
    for (std::string_view bad :
         {"", "<html>no header</html>", "Version:0.9\r\nStartFragment:5\r\nEndFragment:2\r\n"}) {
        auto fragment = html_from_html_format(as_byte_view(bad));
        ASSERT_FALSE(fragment) << bad;
        EXPECT_EQ(fragment.error().code, X11ErrorCode::invalid_format);
    }
}

}  // namespace
}  // namespace quorvel::x11
