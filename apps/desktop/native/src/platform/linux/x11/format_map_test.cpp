/*
 * Checks the format mapping without an X server, by passing target names and byte buffers straight
 * to the functions. The first tests cover choosing among offered names and reading the password
 * hint, the middle ones conversion to stored formats and its caps, and the last ones the target
 * list built for a write. Where a conversion has an inverse, several tests run the result back
 * through it and compare contents instead of exact headers.
 */
#include "platform/linux/x11/format_map.hpp"

#include <gtest/gtest.h>

#include "platform/linux/x11/bitmap_file.hpp"
#include "platform/linux/x11/html_format.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace quorvel::x11 {
namespace {

using namespace std::literals;
using Targets = std::vector<std::string>;

// Several cases list a worse target before the better one, so taking the first offered match would
// fail. The mixed-case rule is checked together with the result's spelling, which must be the
// owner's. In the last case the format's own name is offered and still gives nothing, because a
// format maps to itself only when targets_for_format says so.
TEST(FormatMap, TheBestOfferedTargetWins) {
    struct Case {
        std::string_view id, format;
        Targets offered;
        std::optional<std::string> picked;
    } cases[] = {
        {"utf8-string-over-plain",
         format_name::unicode_text,
         {"text/plain", "TEXT", "UTF8_STRING"},
         "UTF8_STRING"},
        {"charset-over-bare-plain",
         format_name::unicode_text,
         {"text/plain", "text/plain;charset=utf-8"},
         "text/plain;charset=utf-8"},
        {"mime-case-ignored",
         format_name::unicode_text,
         {"TEXT/PLAIN;CHARSET=UTF-8"},
         "TEXT/PLAIN;CHARSET=UTF-8"},
        {"no-text", format_name::unicode_text, {"STRING", "COMPOUND_TEXT"}, std::nullopt},
        {"rtf-mime-first", format_name::rtf, {"application/rtf", "text/rtf"}, "text/rtf"},
        {"rtf-application", format_name::rtf, {"application/rtf"}, "application/rtf"},
        {"dib-from-bmp", format_name::dib_v5, {"image/png", "image/bmp"}, "image/bmp"},
        {"marker-as-itself",
         format_name::event,
         {"application/x-quorvel-event"},
         "application/x-quorvel-event"},
        {"unknown-format", "CanIncludeInClipboardHistory", {"CanIncludeInClipboardHistory"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_target(c.format, c.offered), c.picked) << c.id;
}

TEST(FormatMap, OfferedFormatsOfTypicalOwners) {
    // Names such as TARGETS and MULTIPLE belong to the selection protocol and carry no content, so
    // they must add no format. Three text targets still give one CF_UNICODETEXT.
    const Targets browser = {"TIMESTAMP",
                             "TARGETS",
                             "MULTIPLE",
                             "SAVE_TARGETS",
                             "text/html",
                             "text/_moz_htmlinfo",
                             "UTF8_STRING",
                             "COMPOUND_TEXT",
                             "TEXT",
                             "STRING",
                             "text/plain;charset=utf-8",
                             "text/plain",
                             "text/x-moz-url-priv"};
    EXPECT_EQ(formats_offered(browser),
              (std::vector<std::string_view>{format_name::unicode_text, format_name::html}));
    // image/bmp accounts for two formats here, and image/jpeg for none.
    const Targets image_viewer = {"TARGETS", "image/png", "image/bmp", "image/jpeg"};
    EXPECT_EQ(formats_offered(image_viewer),
              (std::vector<std::string_view>{format_name::png, format_name::dib_v5, format_name::dib}));
    const Targets password_manager = {"TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint"};
    EXPECT_EQ(formats_offered(password_manager),
              (std::vector<std::string_view>{format_name::unicode_text, format_name::exclude}));
}

// The value is matched exactly, case included, unlike target names. The `sv` suffix keeps the zero
// in "secret\0"; a plain literal would end before it and repeat the first case.
TEST(FormatMap, PasswordHintValues) {
    struct Case {
        std::string_view value;
        bool secret;
    } cases[] = {{"secret", true},   {"secret\0"sv, true}, {"secret\n", true}, {"Secret", false},
                 {"secrets", false}, {"accepted", false},  {"", false},        {" secret", false}};
    for (const auto& c : cases) EXPECT_EQ(hint_marks_secret(as_byte_view(c.value)), c.secret) << c.value;
}

TEST(FormatMap, TargetDataBecomesStoredFormats) {
    // C3 A9 is U+00E9, so the block holds two little-endian UTF-16 units and a two-byte
    // terminator, six bytes in all.
    auto text = format_from_target(format_name::unicode_text, "UTF8_STRING", as_byte_view("h\xC3\xA9"), 100);
    EXPECT_EQ(text.value(), (Bytes{'h', 0, 0xE9, 0, 0, 0}));
    auto html = format_from_target(format_name::html, "text/html", as_byte_view("<b>x</b>"), 1000);
    EXPECT_EQ(html_from_html_format(html.value()).value(), "<b>x</b>");
    // A minimal DIB: a 40-byte header and 4 bytes of pixel data. Byte 0 holds the header size,
    // byte 12 the plane count and byte 14 the bits per pixel.
    Bytes bitmap(44, 0);
    bitmap[0] = 40;
    bitmap[12] = 1;
    bitmap[14] = 32;
    Bytes file = dib_to_bmp_file(bitmap).value();
    EXPECT_EQ(format_from_target(format_name::dib, "image/bmp", file, 100).value(), bitmap);
    EXPECT_EQ(format_from_target(format_name::png, "image/png", as_byte_view("\x89PNG"), 100).value(),
              (Bytes{0x89, 'P', 'N', 'G'}));
    // The bytes are a well-formed BMP file, so the refusal comes from the pairing of format and
    // target alone.
    EXPECT_EQ(format_from_target(format_name::png, "image/bmp", file, 100).error().code,
              X11ErrorCode::invalid_argument);
    // FF never occurs in valid UTF-8.
    EXPECT_EQ(
        format_from_target(format_name::unicode_text, "UTF8_STRING", as_byte_view("\xFF"), 100).error().code,
        X11ErrorCode::invalid_text);
}

// The caps of stored formats hold for the converted data, and the target caps never cut off data
// that fits them.
TEST(FormatMap, CapsHoldAfterConversion) {
    // Each of these characters takes three bytes in UTF-8 but one UTF-16 unit, the largest ratio
    // there is. That makes 3000 bytes of input for 2000 bytes of units.
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "\xE4\xB8\xAD";
        return s;
    }();
    // The last 2 bytes are the terminator, which counts against the cap. The target cap is then
    // 2002 / 2 * 3 = 3003, enough for the 3000 input bytes.
    const std::size_t block_size = 1000 * 2 + 2;
    EXPECT_GE(target_cap(format_name::unicode_text, block_size), cjk.size());
    EXPECT_TRUE(format_from_target(format_name::unicode_text, "UTF8_STRING", as_byte_view(cjk), block_size));
    // One byte less than the exact size must fail, which fixes the limit as inclusive.
    EXPECT_EQ(format_from_target(format_name::unicode_text, "UTF8_STRING", as_byte_view(cjk), block_size - 1)
                  .error()
                  .code,
              X11ErrorCode::too_large);
    // The input is 1000 bytes, well under 2001, but grows to 2002 as UTF-16. Checking the cap
    // before conversion would let it through.
    const std::string ascii(1000, 'a');
    EXPECT_EQ(
        format_from_target(format_name::unicode_text, "UTF8_STRING", as_byte_view(ascii), 2001).error().code,
        X11ErrorCode::too_large);
    EXPECT_EQ(target_cap(format_name::dib, 100), 114u);
    EXPECT_EQ(target_cap(format_name::png, 100), 100u);
    // Multiplying by three would wrap here, so the cap has to saturate.
    EXPECT_EQ(target_cap(format_name::unicode_text, SIZE_MAX), SIZE_MAX);
}

TEST(FormatMap, WriteOffersEveryTargetOfTheStoredFormats) {
    const Bytes text = utf8_to_text_block(as_byte_view("h\xC3\xA9")).value();
    const std::string html = build_html_format("<i>h</i>");
    // The final zero must be gone from both RTF targets in the expected list.
    const Bytes rtf = {'{', '\\', 'r', 't', 'f', '1', '}', 0};
    // The formats are passed with HTML first and text third, yet the text targets are expected
    // first: the output order doesn't depend on the input order.
    auto targets = targets_from_formats({{format_name::html, as_byte_view(html)},
                                         {format_name::rtf, rtf},
                                         {format_name::unicode_text, text},
                                         {format_name::event, as_byte_view(R"({"v":1})")}});
    ASSERT_TRUE(targets);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : *targets) got.emplace_back(t.target, std::string(as_text_view(*t.data)));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"UTF8_STRING", "h\xC3\xA9"},
                       {"text/plain;charset=utf-8", "h\xC3\xA9"},
                       {"text/plain", "h\xC3\xA9"},
                       {"text/html", "<i>h</i>"},
                       {"text/rtf", "{\\rtf1}"},
                       {"application/rtf", "{\\rtf1}"},
                       {"application/x-quorvel-event", R"({"v":1})"},
                   }));
}

TEST(FormatMap, WriteOfAnImageAndOfDamagedFormats) {
    Bytes plain(40 + 4, 0), alpha(124 + 4, 0);
    // The header sizes differ, 40 against 124 bytes, so the comparison at the end can tell which
    // bitmap was written.
    plain[0] = 40;
    alpha[0] = 124;
    for (Bytes* b : {&plain, &alpha}) (*b)[12] = 1, (*b)[14] = 32;
    const Bytes png = {0x89, 'P', 'N', 'G'};
    // CF_DIBV5 comes before CF_DIB in the input, so a choice by position would pick the wrong one.
    // Three formats give two targets because both bitmaps compete for image/bmp.
    auto image = targets_from_formats(
        {{format_name::png, png}, {format_name::dib_v5, alpha}, {format_name::dib, plain}});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), 2u);
    EXPECT_EQ((*image)[0].target, "image/png");
    EXPECT_EQ((*image)[1].target, "image/bmp");
    EXPECT_EQ(bmp_file_to_dib(*(*image)[1].data).value(), plain);  // the plain one opens in more readers

    // The HTML has no format header and is dropped without failing the call. The text gives three
    // targets and the exclusion format, though empty, gives the fourth.
    auto damaged = targets_from_formats({{format_name::html, as_byte_view("<b>no header</b>")},
                                         {format_name::unicode_text, Bytes{'a', 0, 0, 0}},
                                         {format_name::exclude, Bytes{}}});
    ASSERT_TRUE(damaged);
    ASSERT_EQ(damaged->size(), 4u);
    EXPECT_EQ(damaged->back().target, "x-kde-passwordManagerHint");
    EXPECT_EQ(as_text_view(*damaged->back().data), "secret");

    // The bytes 00 D8 are the unit D800, a high surrogate with no low one after it, which has no
    // UTF-8 form. Unlike damaged HTML, this fails the whole write.
    auto bad_text = targets_from_formats({{format_name::unicode_text, Bytes{0x00, 0xD8, 0, 0}}});
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().code, X11ErrorCode::invalid_text);
}

}  // namespace
}  // namespace quorvel::x11
