/*
 * Checks the steps that turn an image into engine input, from choosing the scale and crop through
 * the resize sizes to the pixel work. The decision functions are run over tables of cases that sit
 * on and just past each boundary, and a failure prints the case's id or size. Compositing and
 * cropping are compared byte for byte with small hand-made bitmaps. Resizing is compared with a
 * slow direct sum, computed here in double precision by lanczos3 and reference_row, so a tolerance
 * is allowed there. The tests share no state and can run in any order.
 */
#include "ocr/ocr_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quorvel::desktop::ocr {
namespace {

using platform::BgraBitmap;
using platform::OcrLine;
using platform::OcrWord;

TEST(OcrImageTest, TheScaleFactorFollowsTheSizeBoundaries) {
    struct Case {
        std::uint32_t width, height;
        int factor;
    };
    // Both sides must fit for factor 4, so 801 × 200 and 800 × 201 each drop to 2. The longer side
    // alone decides between 2 and 1, whichever side it is: 1201 × 10 and 10 × 1201 both stay at 1.
    const Case cases[] = {{800, 200, 4}, {1, 1, 4},     {801, 200, 2}, {800, 201, 2},  {1200, 1200, 2},
                          {1200, 1, 2},  {1201, 10, 1}, {10, 1201, 1}, {1920, 1080, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(ocr_scale_factor(c.width, c.height), c.factor) << c.width << "x" << c.height;
}

TEST(OcrImageTest, ASmallImageIsCroppedToItsWordsWithAMargin) {
    auto word = [](std::string text, double x, double y, double w, double h) {
        return OcrWord{std::move(text), x, y, w, h};
    };
    auto line = [](std::vector<OcrWord> words) { return OcrLine{"", std::move(words)}; };
    struct Case {
        std::string_view id;
        std::vector<OcrLine> lines;
        std::optional<PixelBox> box;
    };
    // Edges round outward: "Hello" spans 100.4 to 180.6, so with the margin 95.4 becomes 95 and
    // 185.6 becomes 186. For "left" only the near edge is raised to zero; the far edge still comes
    // from the original position, -4 + 20 + 5 = 21, not 25. Characters are counted, not bytes,
    // over both lines together: "中文字" is three and suffices, as do "ab" and "cd". The flat word is
    // rejected although the margin alone would give it ten rows.
    const Case cases[] = {
        {"one word", {line({word("Hello", 100.4, 50.5, 80.2, 20.1)})}, PixelBox{95, 45, 186, 76}},
        {"two lines, the box of both",
         {line({word("ab", 100, 50, 20, 10)}), line({word("cd", 300, 120, 40, 12)})},
         PixelBox{95, 45, 345, 100}},
        {"a word at the edge, the margin clamped",
         {line({word("edge", 3, 2, 30, 10)})},
         PixelBox{0, 0, 38, 17}},
        {"a box past the image, clamped to it",
         {line({word("wide", 390, 90, 50, 30)})},
         PixelBox{385, 85, 400, 100}},
        {"coordinates below zero count as zero",
         {line({word("left", -4, -2, 20, 10)})},
         PixelBox{0, 0, 21, 13}},
        {"words without letters or digits are left out",
         {line({word("--", 10, 10, 10, 10), word("中文字", 100, 40, 30, 10), word("…", 300, 80, 10, 10)})},
         PixelBox{95, 35, 135, 55}},
        {"two characters in all are too few", {line({word("ab", 100, 50, 20, 10)})}, std::nullopt},
        {"three lines are not cropped",
         {line({word("one", 1, 1, 9, 9)}), line({word("two", 1, 11, 9, 9)}),
          line({word("six", 1, 21, 9, 9)})},
         std::nullopt},
        {"an empty box", {line({word("flat", 100, 50, 20, 0)})}, std::nullopt},
        {"no words", {}, std::nullopt},
    };
    // The image is 400 × 100, which is why the box of two lines ends at row 100: its second word
    // reaches 132, or 137 with the margin.
    for (const Case& c : cases) EXPECT_EQ(text_crop_box(c.lines, 400, 100), c.box) << c.id;
}

TEST(OcrImageTest, TextIsScaledToTheHeightTheEngineReadsBestOnlyOutsideItsBand) {
    // With these numbers a small image without usable words is scaled by target / min = 30 / 10 =
    // 3, the value several cases below expect.
    const platform::OcrTextHeight rule{.min = 10, .max = 60, .target = 30, .low_confidence = 0.6};
    auto words = [](std::vector<std::pair<std::string, double>> texts_and_heights, double confidence = 1) {
        OcrLine line;
        for (auto& [text, height] : texts_and_heights)
            line.words.push_back({text, 0, 0, 10, height, confidence});
        return std::vector<OcrLine>{line};
    };
    struct Case {
        std::string_view id;
        std::vector<OcrLine> lines;
        bool small;
        double scale;
    };
    // Heights 8, 8 and 40 tell the median from the mean: the median 8 gives 3.75, while the mean
    // of about 18.7 would lie in the band and give 1. Unsure words 6 pixels tall ask for 30 / 6 =
    // 5, more than the least of 3, and are capped at 4. A confidence equal to the limit, 0.6,
    // counts as sure. In the last case the mark must be left out of the mean, since 0.45 would
    // make the words unsure and the scale 3.
    const Case cases[] = {
        {"within the band: as it is", words({{"abc", 20}}), false, 1},
        {"at its lower edge", words({{"abc", 10}}), false, 1},
        {"at its upper edge", words({{"abc", 60}}), true, 1},
        {"shorter: enlarged to the target", words({{"abc", 8}}), false, 30.0 / 8},
        {"enlarged at most four times", words({{"abc", 3}}), false, 4},
        {"taller: shrunk to the target", words({{"abc", 120}}), false, 0.25},
        {"the median word counts", words({{"a", 5}, {"b", 100}, {"c", 20}}), false, 1},
        {"the median of mostly small words", words({{"a", 8}, {"b", 8}, {"c", 40}}), false, 30.0 / 8},
        {"words without letters or digits are not measured", words({{"--", 3}, {"abc", 20}, {"…", 3}}), false,
         1},
        {"no word in a large image: as it is", {}, false, 1},
        {"no word in a small image: enlarged as the least height would be", {}, true, 3},
        {"only marks in a small image", words({{"--", 100}}), true, 3},
        // Words the engine is unsure of may be small text in wrong boxes.
        {"unsure words in a small image: enlarged as the least height would be", words({{"abc", 28}}, 0.3),
         true, 3},
        {"unsure small words: enlarged to the target all the same", words({{"abc", 6}}, 0.3), true, 4},
        {"unsure words in a large image: as they are", words({{"abc", 28}}, 0.3), false, 1},
        {"sure enough", words({{"abc", 28}}, 0.6), true, 1},
        {"unsure of marks only: not measured",
         {OcrLine{"", {{"abc", 0, 0, 10, 28, 0.9}, {"--", 0, 0, 10, 28, 0}}}},
         true,
         1},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(text_height_scale(c.lines, rule, c.small), c.scale) << c.id;
}

TEST(OcrImageTest, ImagesAreFittedToTheEngineWithoutGoingPastItsLimit) {
    struct Case {
        std::string_view id;
        ImageSize size;
        double scale;
        std::uint32_t max_side;
        std::vector<ImageSize> steps;
    };
    // For 1000 × 333 the side limit lowers the scale to 1.5, and 499.5 rounds to 500. For 10,000 ×
    // 10 the scale 0.9995 is too near 1 for the first step, so the final fit has to bring the side
    // down to 9995. For 3000 × 2000 the pixel bound gives about 1.633, or 4898.98 × 3265.98;
    // rounding to nearest would make 4899 × 3266, which is 134 pixels over 16 million, hence the
    // rounding down.
    const Case cases[] = {
        {"a small image, four times", {400, 100}, 4, 10'000, {{1600, 400}}},
        {"a scale between whole numbers", {900, 300}, 3.75, 10'000, {{3375, 1125}}},
        {"shrunk by a scale", {900, 300}, 0.25, 10'000, {{225, 75}}},
        {"twice", {333, 201}, 2, 10'000, {{666, 402}}},
        {"halves rounded away from zero", {1000, 333}, 2, 1500, {{1500, 500}}},
        {"no change at factor 1", {1920, 1080}, 1, 10'000, {}},
        {"enlarged only up to the limit", {1000, 600}, 2, 1500, {{1500, 900}}},
        {"a large image shrunk to the limit", {3000, 1000}, 1, 1000, {{1000, 333}}},
        {"within 0.001 of 1: no resize, then the fit", {10'000, 10}, 1, 9995, {{9995, 10}}},
        {"a side never below 1", {4000, 1}, 1, 1000, {{1000, 1}}},
        // A large picture of small text: 4000 x 3000 enlarged four times would be 192 million pixels.
        {"enlarged only up to 16 million pixels", {4000, 3000}, 4, 32'747, {{4618, 3464}}},
        {"sides rounded down to keep within it", {3000, 2000}, 2, 32'747, {{4898, 3265}}},
        {"a picture at the bound not enlarged", {4000, 4000}, 4, 32'747, {}},
        {"shrunk even past the bound", {8000, 4000}, 0.5, 32'747, {{4000, 2000}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ocr_resize_steps(c.size, c.scale, c.max_side), c.steps) << c.id;
}

TEST(OcrImageTest, PixelsAreCompositedOverWhite) {
    // The half-transparent pixel has a different value in each channel, so a swapped order shows.
    // Its red is (200·128 + 255·127 + 127) / 255 = 58112 / 255, cut to 227.
    RgbaImage image{4, 1, {0, 0, 0, 0, /**/ 10, 20, 30, 255, /**/ 200, 100, 0, 128, /**/ 0, 0, 0, 1}};
    BgraBitmap out = composite_over_white(image);
    EXPECT_EQ(out.width, 4u);
    // (c·a + 255·(255 − a) + 127) / 255 per channel, written blue, green, red, 255.
    EXPECT_EQ(out.pixels, (Bytes{255, 255, 255, 255, /**/ 30, 20, 10, 255, /**/ 127, 177, 227, 255,
                                 /**/ 254, 254, 254, 255}));
}

// The Lanczos3 resampling of one row as a direct sum: enlarging weighs the input pixels by the
// kernel at their distance, shrinking by the kernel widened to the output's footprint.
double lanczos3(double x) {
    // The formula below would divide zero by zero here; 1 is its limit.
    if (x == 0) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = std::numbers::pi * x;
    // The product of sin(px) / px and sin(px / 3) / (px / 3), brought over one denominator.
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

std::vector<double> reference_row(const std::vector<int>& row, std::uint32_t out_width) {
    const double scale = static_cast<double>(row.size()) / out_width;
    const double widen = std::max(1.0, scale);
    std::vector<double> out;
    for (std::uint32_t x = 0; x < out_width; ++x) {
        // Pixel centres lie at half positions, so output x maps to (x + 0.5) · scale, less 0.5 to
        // return to input indices. From 60 to 24 pixels, output 0 is centred on input 0.75.
        const double centre = (x + 0.5) * scale - 0.5;
        double sum = 0, weights = 0;
        for (int i = static_cast<int>(std::floor(centre - 3 * widen));
             i <= static_cast<int>(std::ceil(centre + 3 * widen)); ++i) {
            const double w = lanczos3((centre - i) / widen);
            // Past either end the border pixel is repeated, so its weight still counts in both
            // sums.
            const int at = std::clamp(i, 0, static_cast<int>(row.size()) - 1);
            sum += w * row[static_cast<std::size_t>(at)];
            weights += w;
        }
        // Sampled weights need not add up to 1, so the sum is divided by their total. The kernel's
        // negative lobes can push a result past the range at sharp edges, hence the clamp.
        out.push_back(std::clamp(sum / weights, 0.0, 255.0));
    }
    return out;
}

TEST(OcrImageTest, ResizingFollowsTheLanczos3KernelBothWays) {
    std::vector<int> row;
    for (int x = 0; x < 60; ++x) row.push_back((x * 97 + (x % 7) * 31) % 256);  // edges and ramps
    // Three equal rows at an unchanged height, so only the horizontal resampling can alter the
    // values.
    BgraBitmap bitmap{static_cast<std::uint32_t>(row.size()), 3, {}};
    for (int y = 0; y < 3; ++y)
        for (int value : row) {
            const auto v = static_cast<std::uint8_t>(value);
            // The second channel mirrors the first, and the constant ones reveal mixed channels or
            // weights that are not normalised.
            bitmap.pixels.insert(bitmap.pixels.end(), {v, static_cast<std::uint8_t>(255 - v), 128, 255});
        }
    // Two enlargements, by 2.5 and 4, and two reductions, by 2.5 and about 4.6, where the kernel
    // is widened.
    for (std::uint32_t width : {150u, 240u, 24u, 13u}) {
        auto resized = resize_lanczos3(bitmap, {width, 3});
        ASSERT_TRUE(resized) << width;
        // Must stop the test on a mismatch, since the loop below reads through a raw pointer.
        ASSERT_EQ(resized->pixels.size(), std::size_t{width} * 3 * 4);
        const std::vector<double> expected = reference_row(row, width);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel =
                resized->pixels.data() + (std::size_t{width} + x) * 4;  // the middle row
            // The tolerance leaves room for rounding to whole bytes, which the reference never
            // does.
            EXPECT_NEAR(pixel[0], expected[x], 2.5) << "width " << width << ", x " << x;
            EXPECT_NEAR(pixel[1], 255 - expected[x], 2.5) << "width " << width << ", x " << x;
            EXPECT_EQ(pixel[2], 128);
            EXPECT_EQ(pixel[3], 255);
        }
    }
}

TEST(OcrImageTest, ACropCopiesItsRows) {
    BgraBitmap bitmap{3, 2, {}};
    for (std::uint8_t n = 0; n < 6; ++n) bitmap.pixels.insert(bitmap.pixels.end(), {n, n, n, 255});
    // Pixels are numbered by row, 0 1 2 and then 3 4 5, so columns 1 and 2 give 1, 2, 4, 5.
    // Leaving out 3 shows that each row starts from the source's own width.
    BgraBitmap part = crop_bitmap(bitmap, {1, 0, 3, 2});
    EXPECT_EQ(part.width, 2u);
    EXPECT_EQ(part.height, 2u);
    EXPECT_EQ(part.pixels, (Bytes{1, 1, 1, 255, 2, 2, 2, 255, 4, 4, 4, 255, 5, 5, 5, 255}));
}

}  // namespace
}  // namespace quorvel::desktop::ocr
