/*
 * Runs bitmap blocks built from field values, and PNG data made by the encoder, through
 * decode_dib, then decodes the resulting PNG or thumbnail again so that pixels are compared rather
 * than an encoding. The fingerprint, thumbnail size and scaling functions are also called
 * directly, on small images whose results can be worked out by hand. Tests share no state, and a
 * table row's id names it in a failure.
 */
#include "images/captured_image.hpp"

#include <gtest/gtest.h>

#include "images/image_codec.hpp"
#include "images/image_limits.hpp"
#include "images/image_test_support.hpp"

namespace quorvel {
namespace {

using testing::DibSpec;
using testing::make_dib;
using testing::solid;

// The pixels of a captured image, read back from its PNG.
RgbaImage pixels_of(const CapturedImage& image) {
    // Dereferences without a check, so the image's PNG must be decodable.
    return *decode_image_limited(image.png, ImageFormat::png);
}

// Colours are written 0xRRGGBBAA and stored as R, G, B, A bytes: 0x01020304 becomes 1, 2, 3, 4.
// `colours` must hold width * height entries, top row first; nothing checks it.
RgbaImage rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> colours) {
    RgbaImage image{width, height, {}};
    for (auto c : colours)
        for (int i = 0; i < 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(c >> (24 - 8 * i)));
    return image;
}

// The text that comes back shows which check refused the block. Three bytes cannot hold the
// header's size field; eight can, but fall short of the 40 they announce. 4001 x 4000 is
// 16,004,000 pixels, and its single pixel byte shows that the size is judged before the amount of
// data. A 2 x 2 bitmap at 24 bits needs two rows of 8 bytes, so 8 bytes are half.
TEST(DecodeDib, HeaderChecks) {
    struct Case {
        std::string_view id;
        Bytes dib;
        std::string_view error;
    } cases[] = {
        {"under-4-bytes", {40, 0, 0}, "图片头不完整"},
        {"core-header", make_dib({.header_size = 12}), "暂不支持这种 DIB 图片头"},
        {"header-size-64", make_dib({.header_size = 64}), "暂不支持这种 DIB 图片头"},
        {"shorter-than-header", Bytes{40, 0, 0, 0, 1, 0, 0, 0}, "暂不支持这种 DIB 图片头"},
        {"two-planes", make_dib({.planes = 2, .pixels = {1, 2, 3, 0}}), "暂不支持这种 DIB 图片编码"},
        {"2-bit", make_dib({.bit_count = 2, .pixels = {0, 0, 0, 0}}), "暂不支持这种 DIB 图片编码"},
        {"rle8", make_dib({.bit_count = 8, .compression = 1}), "暂不支持这种 DIB 图片编码"},
        {"jpeg", make_dib({.compression = 4}), "暂不支持这种 DIB 图片编码"},
        {"257-colours", make_dib({.bit_count = 8, .colours_used = 257}), "DIB 调色板超出限制"},
        {"header-only", make_dib({}), "DIB 图片数据不完整"},
        {"8-bit-needs-256-entries", make_dib({.bit_count = 8, .palette = std::vector<std::uint32_t>(255, 0)}),
         "DIB 图片数据不完整"},
        {"masks-missing", make_dib({.bit_count = 32, .compression = 3}), "DIB 图片数据不完整"},
        {"over-16-megapixels", make_dib({.width = 4001, .height = 4000, .pixels = {0}}),
         image_too_many_pixels_error},
        {"no-pixels", make_dib({.width = 0, .height = 5, .pixels = {0}}), image_too_many_pixels_error},
        {"side-over-16000", make_dib({.width = 16001, .height = 1, .pixels = {0}}), image_unreadable_error},
        {"rows-cut-short", make_dib({.width = 2, .height = 2, .pixels = {1, 2, 3, 4, 5, 6, 0, 0}}),
         "BMP 像素数据不完整"},
    };
    for (const auto& c : cases) {
        auto image = decode_dib(c.dib, true);
        ASSERT_FALSE(image) << c.id;
        EXPECT_EQ(image.error().message, c.error) << c.id;
        EXPECT_EQ(image.error().kind, ErrorKind::invalid_input) << c.id;
    }
}

// A positive height stores the bottom row first, a negative one the top row. Rows are padded to 4
// bytes: two 24-bit pixels take 6 bytes plus 2. Palette indices are read from the high bits down:
// 0x01 0x50 at 4 bits gives 0, 1 and 5, and 5, beyond the two entries, becomes opaque black. At 1
// bit, 0xA0 0x80 gives 1, 0, 1, five zeros and a ninth pixel of 1.
TEST(DecodeDib, PixelLayouts) {
    // Masks select channels from the pixel read as a little-endian number: bytes 1, 2, 3, 128 are
    // 0x80030201, so red is 3, green 2, blue 1 and alpha 0x80. If alpha is 0 in every pixel, the
    // bitmap is taken as opaque instead.
    const std::uint32_t rgb_masks_r = 0x00FF0000, rgb_masks_g = 0x0000FF00, rgb_masks_b = 0x000000FF;
    struct Case {
        std::string_view id;
        DibSpec spec;
        RgbaImage expected;
    } cases[] = {
        {"24-bit-bottom-up-padded",
         {.width = 2, .height = 2, .pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 9, 9, 9, 0, 0}},
         rgba(2, 2, {0x0000FFFF, 0x090909FF, 0xFF0000FF, 0x00FF00FF})},
        {"32-bit-rgb-fourth-byte-ignored",
         {.width = 2, .height = -1, .bit_count = 32, .pixels = {1, 2, 3, 0, 4, 5, 6, 77}},
         rgba(2, 1, {0x030201FF, 0x060504FF})},
        {"40-byte-bitfields",
         {.width = 1,
          .height = 1,
          .bit_count = 32,
          .compression = 3,
          .masks = {0xFF, 0xFF00, 0xFF0000},
          .pixels = {10, 20, 30, 40}},
         rgba(1, 1, {0x0A141EFF})},
        {"40-byte-alphabitfields",
         {.width = 2,
          .height = -1,
          .bit_count = 32,
          .compression = 6,
          .masks = {rgb_masks_r, rgb_masks_g, rgb_masks_b, 0xFF000000},
          .pixels = {1, 2, 3, 128, 4, 5, 6, 0}},
         rgba(2, 1, {0x03020180, 0x00000000})},
        {"v5-with-alpha",
         {.header_size = 124,
          .width = 1,
          .height = 1,
          .bit_count = 32,
          .compression = 3,
          .masks = {rgb_masks_r, rgb_masks_g, rgb_masks_b, 0xFF000000},
          .pixels = {1, 2, 3, 64}},
         rgba(1, 1, {0x03020140})},
        {"v5-alpha-zero-everywhere-is-opaque",
         {.header_size = 124,
          .width = 2,
          .height = 1,
          .bit_count = 32,
          .compression = 3,
          .masks = {rgb_masks_r, rgb_masks_g, rgb_masks_b, 0xFF000000},
          .pixels = {1, 2, 3, 0, 4, 5, 6, 0}},
         rgba(2, 1, {0x030201FF, 0x060504FF})},
        {"52-byte-bitfields",
         {.header_size = 52,
          .width = 1,
          .height = 1,
          .bit_count = 16,
          .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F},
          .pixels = {0xFF, 0xFF, 0, 0}},
         rgba(1, 1, {0xFFFFFFFF})},
        {"16-bit-555",
         {.width = 2, .height = 1, .bit_count = 16, .pixels = {0x00, 0x7C, 0x1F, 0x00}},
         rgba(2, 1, {0xFF0000FF, 0x0000FFFF})},
        {"8-bit-256-entries",
         {.width = 1,
          .height = 1,
          .bit_count = 8,
          .palette =
              [] {
                  // Without colours_used an 8-bit bitmap needs all 256 entries; index 255 checks
                  // that the last one is reached.
                  std::vector<std::uint32_t> p(256, 0);
                  p[255] = 0x123456;
                  return p;
              }(),
          .pixels = {255, 0, 0, 0}},
         rgba(1, 1, {0x123456FF})},
        {"4-bit",
         {.width = 3,
          .height = 1,
          .bit_count = 4,
          .colours_used = 2,
          .palette = {0xFF0000, 0x00FF00},
          .pixels = {0x01, 0x50, 0, 0}},
         rgba(3, 1, {0xFF0000FF, 0x00FF00FF, 0x000000FF})},
        {"1-bit",
         {.width = 9,
          .height = 1,
          .bit_count = 1,
          .palette = {0x000000, 0xFFFFFF},
          .pixels = {0xA0, 0x80, 0, 0}},
         rgba(9, 1,
              {0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF,
               0xFFFFFFFF})},
        {"last-row-without-padding",
         {.width = 1, .height = 2, .pixels = {1, 2, 3, 0, 4, 5, 6}},
         rgba(1, 2, {0x060504FF, 0x030201FF})},
    };
    for (const auto& c : cases) {
        auto image = decode_dib(make_dib(c.spec), true);
        // The error text is only evaluated on failure, when error() is valid.
        ASSERT_TRUE(image) << c.id << ": " << image.error().message;
        EXPECT_EQ(pixels_of(*image), c.expected) << c.id;
        EXPECT_EQ(image->info.width, c.expected.width) << c.id;
        EXPECT_EQ(image->info.byte_length, image->png.size()) << c.id;
    }
}

TEST(DecodeDib, PngInput) {
    // The second pixel has colour under alpha 0, which the capture clears; the partly transparent
    // first one must keep its exact bytes.
    RgbaImage image = rgba(2, 1, {0x11223344, 0x55667700});
    auto captured = decode_dib(*encode_png_limited(image.pixels, 2, 1), false);
    ASSERT_TRUE(captured);
    EXPECT_EQ(pixels_of(*captured), rgba(2, 1, {0x11223344, 0}));
    EXPECT_EQ(decode_dib(as_bytes("\x89PNG broken"), false).error().message, image_unreadable_error);
    // Bitmap bytes are not looked at as a PNG, nor the other way round.
    EXPECT_FALSE(decode_dib(make_dib({.pixels = {1, 2, 3, 0}}), false));
}

TEST(ImageFingerprint, Values) {
    // Pins the hashed byte layout: a change to the prefix, size fields or channel order would give
    // the same picture another fingerprint.
    EXPECT_EQ(image_fingerprint(rgba(1, 1, {0x01020304})),
              "0fcc2d5a5be3a8a3668a9c1b187884615219073ecef231fe7d02d97dd9acdae6");

    RgbaImage a = rgba(2, 1, {0xFF000000, 0x090807FF});
    RgbaImage b = rgba(2, 1, {0x00FF0000, 0x090807FF});
    clear_transparent_pixels(a);
    clear_transparent_pixels(b);
    EXPECT_EQ(image_fingerprint(a), image_fingerprint(b));
    EXPECT_EQ(image_fingerprint(a), "2bc78f0ec36a4db54c37ac7e701d68d4f194b17b29cbe8ca534bd6d942e13072");
    // One step of alpha in a visible pixel matters, and so does shape: the 1 x 2 image has the
    // same pixel bytes as `a`, so only the hashed width and height tell them apart.
    EXPECT_NE(image_fingerprint(a), image_fingerprint(rgba(2, 1, {0x00000000, 0x090807FE})));
    EXPECT_NE(image_fingerprint(a), image_fingerprint(rgba(1, 2, {0x00000000, 0x090807FF})));

    // Through decoding: two bitmaps that differ only under alpha 0 are one image.
    DibSpec spec{.header_size = 124,
                 .width = 2,
                 .height = 1,
                 .bit_count = 32,
                 .compression = 3,
                 .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                 .pixels = {1, 2, 3, 0, 4, 5, 6, 255}};
    auto first = decode_dib(make_dib(spec), true);
    // The second pixel's alpha of 255 keeps the block from being taken as opaque, which would make
    // the first pixel's colour count.
    spec.pixels = {9, 9, 9, 0, 4, 5, 6, 255};
    auto second = decode_dib(make_dib(spec), true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fingerprint, second->fingerprint);
    EXPECT_EQ(first->png, second->png);
}

// For 333 x 1000 the height decides: 180 / 1000 = 0.18, and 333 * 0.18 = 59.94 rounds to 60. 16000
// x 1 scales by 0.02, so its height would round to 0 and is raised to 1.
TEST(Thumbnail, Sizes) {
    struct Case {
        std::uint32_t width, height;
        ImageSize expected;
    } cases[] = {
        {100, 50, {320, 160}},    {4000, 1000, {320, 80}}, {1920, 1080, {320, 180}}, {3840, 2160, {320, 180}},
        {1, 1, {180, 180}},       {16000, 1, {320, 1}},    {1, 16000, {1, 180}},     {333, 1000, {60, 180}},
        {1000, 1001, {180, 180}}, {641, 10, {320, 5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected) << c.width << "x" << c.height;

    auto captured = decode_dib(*encode_png_limited(solid(100, 50, 0x336699FF).pixels, 100, 50), false);
    ASSERT_TRUE(captured);
    RgbaImage thumbnail = *decode_image_limited(captured->thumbnail, ImageFormat::png);
    EXPECT_EQ(thumbnail, solid(320, 160, 0x336699FF));
}

TEST(Thumbnail, AreaAveraging) {
    // Columns alternate black and white: each output pixel covers one of each.
    RgbaImage stripes = rgba(4, 1, {0x000000FF, 0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF});
    auto half = scale_area_average(stripes, {2, 1});
    ASSERT_TRUE(half);
    // The mean of 0 and 255 is 127.5, so either rounding is accepted, while alpha is 255 in both
    // inputs and must stay exact.
    for (std::size_t i = 0; i < 8; i += 4) {
        EXPECT_NEAR(half->pixels[i], 128, 1);
        EXPECT_EQ(half->pixels[i + 3], 255);
    }
    // Transparent pixels (cleared to zero) dilute the alpha, not the colour.
    auto faded = scale_area_average(rgba(2, 1, {0xFF0000FF, 0x00000000}), {1, 1});
    ASSERT_TRUE(faded);
    // Red is weighted by alpha, (255 * 255 + 0 * 0) / (255 + 0) = 255, whereas alpha is the plain
    // mean, 127.5.
    EXPECT_NEAR(faded->pixels[0], 255, 1);
    EXPECT_NEAR(faded->pixels[3], 128, 1);
    // Uniform images stay uniform at the edges.
    auto even = scale_area_average(solid(300, 7, 0x20406080), {17, 3});
    ASSERT_TRUE(even);
    // 300 / 17 and 7 / 3 are not whole, so output pixels cover fractions of input pixels and the
    // weights must still add up to one.
    for (std::size_t i = 0; i < even->pixels.size(); i += 4) {
        EXPECT_NEAR(even->pixels[i], 0x20, 1);
        EXPECT_EQ(even->pixels[i + 3], 0x80);
    }
}

}  // namespace
}  // namespace quorvel
