/*
 * Pins the exact JSON of the image and recognised-text records, the input their parsers accept or
 * refuse, and the rule for cutting titles. The two helpers run a parser over JSON text, so the
 * tests cover text-level parsing together with field reading. Most checks are tables whose id is
 * printed on failure.
 */
#include <gtest/gtest.h>

#include "quorvel/json/read.hpp"
#include "quorvel/model/image.hpp"

namespace quorvel {
namespace {

Result<ImageInfo> image_from(std::string_view text) {
    return json::parse_with(text, [](const json::Value& v) { return parse_image_info(v); });
}

Result<OcrText> ocr_from(std::string_view text) {
    return json::parse_with(text, [](const json::Value& v) { return parse_ocr_text(v); });
}

TEST(ImageInfo, WritesAndReadsBack) {
    ImageInfo info{1920, 1080, 734512};
    std::string out;
    serialize_image_info(info, out);
    EXPECT_EQ(out, R"({"width":1920,"height":1080,"byteLength":734512})");
    EXPECT_EQ(image_from(out), info);
}

// Integer limits differ by field: 4294967296 is 2 to the power 32, one above what 32 unsigned bits
// hold, so it fails as a width but is accepted as a byteLength. Keys are matched by case, and
// unknown ones are skipped whatever they contain.
TEST(ImageInfo, ReadingRules) {
    struct Case {
        std::string_view id, text;
        bool ok;
        std::string_view error_has;
    } cases[] = {
        {"extra-key-ignored", R"({"width":1,"height":1,"byteLength":1,"extra":{"a":[1,2]}})", true, ""},
        {"width-over-u32", R"({"width":4294967296,"height":1,"byteLength":1})", false, "width"},
        {"width-negative", R"({"width":-1,"height":1,"byteLength":1})", false, "width"},
        {"width-float", R"({"width":1.0,"height":1,"byteLength":1})", false, "width"},
        {"byte-length-over-u32", R"({"width":1,"height":1,"byteLength":4294967296})", true, ""},
        {"capitalised-key", R"({"Width":1,"height":1,"byteLength":1})", false, "missing field `width`"},
        {"first-missing-named", R"({"byteLength":1})", false, "missing field `width`"},
        {"repeated", R"({"width":1,"width":1,"height":1,"byteLength":1})", false, "duplicate field `width`"},
        {"null", R"({"width":null,"height":1,"byteLength":1})", false, "width"},
        {"not-object", "[1,1,1]", false, ""},
    };
    for (const auto& c : cases) {
        auto r = image_from(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (!r) {
            // A case with an empty error_has accepts whatever message comes back, because an empty
            // string is found at position 0.
            EXPECT_NE(r.error().message.find(c.error_has), std::string::npos)
                << c.id << ": " << r.error().message;
        }
    }
}

TEST(OcrText, EngineVersionDefaultsAndEscapes) {
    auto without = ocr_from(R"({"text":"a","language":"zh-Hans","recognizedAt":-5})");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->engine_version, 0u);
    EXPECT_EQ(without->recognized_at, -5);
    // Writing the version as 0 must give the same record as leaving it out.
    EXPECT_EQ(ocr_from(R"({"engineVersion":0,"text":"a","language":"zh-Hans","recognizedAt":-5})"), without);

    // Covers a quote, a backslash, a line break and a tab, which are written escaped, and Chinese
    // characters, which are written as they are.
    OcrText ocr{2, "say \"hi\"\\\n\t中文", "zh-Hans-CN", -5};
    std::string out;
    serialize_ocr_text(ocr, out);
    EXPECT_EQ(
        out,
        R"({"engineVersion":2,"text":"say \"hi\"\\\n\t中文","language":"zh-Hans-CN","recognizedAt":-5})");
    EXPECT_EQ(ocr_from(out), ocr);

    // Both text and recognizedAt are absent here; the error names text, the earlier of the two in
    // the parser's list.
    EXPECT_EQ(ocr_from(R"({"language":"x"})").error().message, "missing field `text`");
    EXPECT_FALSE(ocr_from(R"({"text":null,"language":"x","recognizedAt":1})"));
}

TEST(OcrText, TitleIsTheWordsCutToSixtyCharacters) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "字";
    std::string sixty;
    // Each of these characters takes three bytes in UTF-8, so substr(0, 29 * 3) below keeps 29
    // whole characters. With 30 letters and one space before them, that makes 60.
    for (int i = 0; i < 60; ++i) sixty += "字";
    struct Case {
        const char* id;
        std::string text, title;
    } cases[] = {
        {"two-words", " foo \n  bar ", "foo bar"},
        {"hundred-characters", hundred, sixty},
        // Cut after collapsing, on code points, never inside a character.
        {"cut-after-collapsing", std::string(30, 'a') + "     " + hundred,
         std::string(30, 'a') + " " + sixty.substr(0, 29 * 3)},
        {"white-space-only", " \t\u3000\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr_title(c.text), c.title) << c.id;
}

}  // namespace
}  // namespace quorvel
