/*
 * Covers how items are created, how their JSON looks to the byte, and which items and payloads the
 * parsers accept. Creation tests replace the clock to get exact times, and writer tests also fix
 * the id, since new items get a fresh one. The reading tests are tables that splice one deviation
 * into an otherwise valid text and look for a fragment of the error message.
 */
#include <gtest/gtest.h>

#include "quorvel/json/read.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/support/clock.hpp"

namespace quorvel {
namespace {

// White space anywhere rules out a link, including the no-break space U+00A0 and the ideographic
// space U+3000. The zero-width space U+200B does not count as white space, so that text stays a
// link.
TEST(NewTextItem, LinkRule) {
    struct Case {
        std::string_view id, text;
        bool link;
    } cases[] = {
        {"https-with-path-and-query", "https://example.com/a/b?q=1&r=2", true},
        {"bare-http-scheme", "http://", true},
        {"capital-scheme", "HTTPS://example.com", false},
        {"other-scheme", "ftp://example.com", false},
        {"single-slash", "https:/example.com", false},
        {"leading-space", " https://example.com", false},
        {"trailing-line-break", "https://example.com\n", false},
        {"no-break-space", "https://exa\u00a0mple.com", false},
        {"ideographic-space", "https://exa\u3000mple.com", false},
        {"zero-width-space", "https://exa\u200bmple.com", true},
        {"too-short", "http:/", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // The rule is checked through the kind of a new item, which also shows that new_text_item
        // applies it.
        EXPECT_EQ(new_text_item(std::string(c.text), "", "", "").kind, c.link ? "link" : "text") << c.id;
    }
}

TEST(NewTextItem, FingerprintIdsAndTimes) {
    // While this object lives, now_ms returns the given time, so the times of the items can be
    // compared exactly.
    ScopedManualClock clock(1'700'000'000'123);
    auto a = new_text_item("abc", "记事本", "notepad.exe", "desk");
    auto b = new_text_item("abc", "记事本", "notepad.exe", "desk");
    // The literal digests pin the hashed prefix as well as the algorithm; a change to either fails
    // here even though equal texts would still match each other.
    EXPECT_EQ(a.fingerprint, "f592f161d95d5098016a1c56579d8ad00ed3a667bc64fee07d4a2116040e715c");
    EXPECT_EQ(new_text_item("", "", "", "").fingerprint,
              "f3de073a5eec57c770a91a9e0c980acf1d16e220d4560f12dc986a3615db07c3");
    // The text is hashed as it is: a trailing space or a different case gives another fingerprint.
    EXPECT_NE(new_text_item("abc ", "", "", "").fingerprint, a.fingerprint);
    EXPECT_NE(new_text_item("ABC", "", "", "").fingerprint, a.fingerprint);
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    // Equal content shares a fingerprint, but each capture is an item of its own with its own id.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.captured_at, 1'700'000'000'123);
    EXPECT_EQ(a.created_at, a.captured_at);
    EXPECT_FALSE(a.favorite);
    EXPECT_EQ(a.source, "记事本");
    EXPECT_EQ(a.source_id, "notepad.exe");
    EXPECT_EQ(a.device, "desk");
}

TEST(NewImageItem, CaptionKindAndImage) {
    CapturedImage image{std::string(64, 'a'), {1, 2, 3}, {4}, ImageInfo{1920, 1080, 3}};
    // The image is passed as a copy, so the original is still whole for the comparisons below.
    auto item = new_image_item(image, "画图", "mspaint.exe", "desk");
    EXPECT_EQ(item.text, "图片 · 1920 × 1080");
    EXPECT_EQ(item.kind, "image");
    EXPECT_EQ(item.fingerprint, image.fingerprint);
    EXPECT_EQ(item.image, image.info);
    EXPECT_EQ(item.captured_image, image);
}

TEST(WithRichFormats, NamesFollowTheMapAndReplaceEarlierOnes) {
    // The names are given with "Rich Text Format" first but come out sorted, because they follow
    // the order of the map.
    auto item = with_rich_formats(new_text_item("a", "", "", ""),
                                  FormatMap{{"Rich Text Format", {1}}, {"HTML Format", {2}}});
    EXPECT_EQ(item.rich_formats, (std::vector<std::string>{"HTML Format", "Rich Text Format"}));
    item = with_rich_formats(std::move(item), {});
    EXPECT_TRUE(item.rich_formats.empty());
    EXPECT_TRUE(item.formats.empty());
}

TEST(ClipboardItemJson, FreshTextItemIsWrittenWithEveryMember) {
    ScopedManualClock clock(5);
    auto item = new_text_item("a\"b", "s", "sid", "d");
    // The generated id differs on each run and has to be replaced before the whole text can be
    // compared.
    item.id = "id-1";
    // Set directly and not through with_rich_formats, so rich_formats stays empty and the output
    // must show an empty list.
    item.formats = {{"HTML Format", {1}}};  // in memory only
    std::string out;
    serialize_clipboard_item(item, out);
    EXPECT_EQ(out, R"({"id":"id-1","text":"a\"b","kind":"text","source":"s","sourceId":"sid","device":"d",)"
                   R"("capturedAt":5,"createdAt":5,"favorite":false,"fingerprint":")" +
                       item.fingerprint +
                       R"(","image":null,"richFormats":[],"ocr":null,"originalText":null,"editedAt":null,)"
                       R"("editUndoUntil":null})");
}

// Fills the optional members too and gives the four times different values (-7, 3, 11 and 12), so
// that two swapped fields would break the round trip. The negative time shows that times are
// signed.
ClipboardItem sample_item() {
    ClipboardItem item;
    item.id = "0b7e1c9a-1111-4222-8333-444455556666";
    item.text = "图片 · 2 × 1";
    item.kind = "image";
    item.source = "src";
    item.source_id = "src.exe";
    item.device = "dev";
    item.captured_at = -7;
    item.created_at = 3;
    item.favorite = true;
    item.fingerprint = std::string(64, 'f');
    item.image = ImageInfo{2, 1, 99};
    item.rich_formats = {"HTML Format"};
    item.ocr = OcrText{2, "text", "en", 10};
    item.original_text = "orig";
    item.edited_at = 11;
    item.edit_undo_until = 12;
    return item;
}

TEST(CapturePayloadJson, WritesHistoryOnlyOnlyWhenTrueAndRoundTrips) {
    CapturePayload payload;
    payload.item = sample_item();
    payload.item.captured_image = CapturedImage{};  // in memory only: not written, reads back empty
    // Two bytes encode to three characters and one "=" of padding, three bytes to four characters
    // without padding.
    payload.formats = encode_payload_formats({{"A", {0x61, 0x62}}, {"B", {0x61, 0x62, 0x63}}});
    EXPECT_EQ(payload.formats.at("A"), "YWI=");
    EXPECT_EQ(payload.formats.at("B"), "YWJj");
    payload.png = "iVBO";

    std::string text = serialize_capture_payload(payload);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"item":{)")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"formats":{"A":"YWI=","B":"YWJj"},"png":"iVBO"})")) << text;

    auto back = parse_capture_payload(text);
    ASSERT_TRUE(back) << back.error().message;
    // The captured image was never written, so it has to be cleared before the parsed payload can
    // equal the original.
    payload.item.captured_image.reset();
    EXPECT_EQ(*back, payload);

    payload.history_only = true;
    payload.png.reset();
    text = serialize_capture_payload(payload);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"historyOnly":true,"item":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("png":null})")) << text;
    // This time the input is a byte view instead of a string. Comparing the result directly with
    // the payload also fails if parsing failed.
    EXPECT_EQ(parse_capture_payload(as_bytes(text)), payload);
}

TEST(CapturePayloadJson, ReadingRules) {
    // Holds just the ten required members, which makes it the smallest item the parser accepts.
    const std::string item =
        R"({"id":"i","text":"t","kind":"text","source":"s","sourceId":"si","device":"d","capturedAt":1,)"
        R"("createdAt":1,"favorite":false,"fingerprint":"f"})";
    auto with_item = [&](std::string_view before, std::string_view after) {
        return std::string(before) + item + std::string(after);
    };
    // The version is read but not checked, so 2 passes. png may be null, while historyOnly may be
    // absent but not null. In the array form the order is version, historyOnly, item, formats,
    // png: four elements suffice because only png is left out, three lack formats, and six are too
    // many.
    struct Case {
        std::string id, text;
        bool ok;
        std::string error_has;
    } cases[] = {
        {"minimal", with_item(R"({"version":1,"item":)", R"(,"formats":{}})"), true, ""},
        {"unknown-top-level-key", with_item(R"({"version":1,"x":0,"item":)", R"(,"formats":{}})"), false,
         "`x`"},
        {"formats-missing", with_item(R"({"version":1,"item":)", "}"), false, "missing field `formats`"},
        {"version-missing-named-first", R"({"formats":{}})", false, "missing field `version`"},
        {"version-2-reads", with_item(R"({"version":2,"item":)", R"(,"formats":{}})"), true, ""},
        {"png-null", with_item(R"({"version":1,"item":)", R"(,"formats":{},"png":null})"), true, ""},
        {"history-only-null", with_item(R"({"version":1,"historyOnly":null,"item":)", R"(,"formats":{}})"),
         false, "historyOnly"},
        {"trailing-ws",
         with_item(R"({"version":1,"item":)",
                   ","
                   R"("formats":{}} )"
                   "\n"),
         true, ""},
        {"trailing-char", with_item(R"({"version":1,"item":)", R"(,"formats":{}}x)"), false, ""},
        {"repeated-key", with_item(R"({"version":1,"version":1,"item":)", R"(,"formats":{}})"), false,
         "duplicate"},
        {"format-not-string", with_item(R"({"version":1,"item":)", R"(,"formats":{"A":1}})"), false, ""},
        {"array-form", with_item("[1,false,", ",{}]"), true, ""},
        {"array-form-short", with_item("[1,false,", "]"), false, "missing field `formats`"},
        {"array-form-long", with_item("[1,false,", R"(,{},null,1])"), false, "invalid length"},
        {"item-unknown-key-ignored",
         R"({"version":1,"item":{"zz":{"a":[null]},)" + item.substr(1) + R"(,"formats":{}})", true, ""},
    };
    for (const auto& c : cases) {
        // White space after the closing brace is accepted, but one further character makes the
        // whole text fail.
        auto r = parse_capture_payload(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.id << (r ? "" : ": " + r.error().message);
        if (!r) {
            EXPECT_NE(r.error().message.find(c.error_has), std::string::npos)
                << c.id << ": " << r.error().message;
        }
    }

    // A repeated name inside formats is accepted, unlike a repeated key of the payload itself,
    // which the table above expects to fail.
    auto repeated_format =
        parse_capture_payload(with_item(R"({"version":1,"item":)", R"(,"formats":{"A":"x","A":"y"}})"));
    ASSERT_TRUE(repeated_format) << repeated_format.error().message;
    EXPECT_EQ(repeated_format->formats.at("A"), "y");  // a later name replaces the earlier one
    EXPECT_FALSE(repeated_format->history_only);
    EXPECT_FALSE(repeated_format->png);
}

TEST(ClipboardItemJson, ReadingRules) {
    auto read = [](std::string_view text) {
        return json::parse_with(text, [](const json::Value& v) { return parse_clipboard_item(v); });
    };
    // Stops before favorite, so that each case can supply or omit the remaining members. The
    // unusual kind is deliberate and is checked at the end.
    const std::string head =
        R"({"id":"i","text":"t","kind":"weird","source":"s","sourceId":"si","device":"d","capturedAt":1,)"
        R"("createdAt":1,)";
    // A missing richFormats reads as an empty list, but null fails; editedAt accepts null. The
    // capturedAt case also lacks an id, yet its error has to mention capturedAt, so a bad value is
    // reported ahead of absent fields. The ten-element array ends with the fingerprint; dropping
    // that element leaves a required field missing.
    struct Case {
        std::string id, text;
        bool ok;
        std::string error_has;
    } cases[] = {
        {"rich-formats-missing-is-empty", head + R"("favorite":false,"fingerprint":"f"})", true, ""},
        {"rich-formats-null-fails", head + R"("favorite":false,"fingerprint":"f","richFormats":null})", false,
         "richFormats"},
        {"favorite-missing", head + R"("fingerprint":"f"})", false, "missing field `favorite`"},
        {"edited-at-null", head + R"("favorite":false,"fingerprint":"f","editedAt":null})", true, ""},
        {"captured-at-float", R"({"capturedAt":1.5})", false, "capturedAt"},
        {"bad-image-fails-item", head + R"("favorite":false,"fingerprint":"f","image":{"width":1}})", false,
         "height"},
        {"array-form-ten", R"(["i","t","text","s","si","d",1,1,false,"f"])", true, ""},
        {"array-form-nine", R"(["i","t","text","s","si","d",1,1,false])", false,
         "missing field `fingerprint`"},
    };
    for (const auto& c : cases) {
        // An error inside a nested record fails the whole item: an image with only a width is
        // reported by its missing height.
        auto r = read(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.id << (r ? "" : ": " + r.error().message);
        if (!r) {
            EXPECT_NE(r.error().message.find(c.error_has), std::string::npos)
                << c.id << ": " << r.error().message;
        }
    }
    auto item = read(head + R"("favorite":true,"fingerprint":"f","richFormats":["HTML Format"]})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, "weird");  // values are taken as they are
    EXPECT_EQ(item->rich_formats, std::vector<std::string>{"HTML Format"});
    // Neither member has a key in the JSON, so both are empty after reading.
    EXPECT_FALSE(item->captured_image);
    EXPECT_TRUE(item->formats.empty());
}

}  // namespace
}  // namespace quorvel
