/*
 * Checks PNG encoding and decoding by round trips, and the limits by input made to cross them.
 * Oversized images are imitated by rewriting the header of a tiny PNG, so no large picture is
 * needed; only the output limit takes a real one.
 */
#include "images/image_codec.hpp"

#include <gtest/gtest.h>

#include "images/image_limits.hpp"
#include "images/image_test_support.hpp"

namespace quorvel {
namespace {

using testing::png_with_size;
using testing::solid;

// Repeatable pseudo-random bytes from a xorshift generator; the same seed gives the same image.
RgbaImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    RgbaImage image{width, height, Bytes(std::size_t{width} * height * 4)};
    // A state of zero would stay zero for good, so the lowest bit is forced on.
    std::uint32_t x = seed | 1;
    for (auto& byte : image.pixels) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return image;
}

TEST(PngCodec, RoundTrip) {
    for (auto image : {noise(7, 5, 1), solid(1, 1, 0x11223344), noise(300, 2, 9)}) {
        auto png = encode_png_limited(image.pixels, image.width, image.height);
        ASSERT_TRUE(png);
        EXPECT_EQ(decode_image_limited(*png, ImageFormat::png), image);
    }
}

TEST(PngCodec, HeaderLimits) {
    RgbaImage tiny = solid(1, 1, 0xFF0000FF);
    struct Case {
        std::string_view id;
        std::uint32_t width, height;
        std::string_view error;  // empty: passes the header, then the pixel data is too short
    } cases[] = {
        {"over-16-megapixels", 4001, 4000, image_too_many_pixels_error},
        {"side-over-16000", 16001, 1, image_unreadable_error},
        {"height-over-16000", 1, 16001, image_unreadable_error},
        {"zero-width", 0, 1, image_unreadable_error},
        {"exactly-16-megapixels", 4000, 4000, ""},
        {"longest-side", 16000, 1000, ""},
    };
    for (const auto& c : cases) {
        auto image = decode_image_limited(png_with_size(tiny, c.width, c.height), ImageFormat::png);
        ASSERT_FALSE(image) << c.id;
        EXPECT_EQ(image.error().kind, ErrorKind::invalid_input) << c.id;
        // The header claims far more rows than the 1 x 1 pixel data holds, so decoding still
        // fails, but with neither of the limit texts. This shows that 4000 x 4000, exactly
        // 16,000,000 pixels, is let through.
        if (c.error.empty()) {
            EXPECT_NE(image.error().message, image_unreadable_error) << c.id;
            EXPECT_NE(image.error().message, image_too_many_pixels_error) << c.id;
        } else {
            EXPECT_EQ(image.error().message, c.error) << c.id;
        }
    }
}

TEST(PngCodec, FormatIsNeverGuessed) {
    auto png = *encode_png_limited(solid(2, 2, 0x000000FF).pixels, 2, 2);
    // Valid data under the wrong format is refused like garbage.
    EXPECT_EQ(decode_image_limited(png, ImageFormat::bmp).error().message, image_unreadable_error);
    EXPECT_EQ(decode_image_limited(as_bytes("BM not a png"), ImageFormat::png).error().message,
              image_unreadable_error);
    EXPECT_EQ(decode_image_limited({}, ImageFormat::png).error().message, image_unreadable_error);
}

TEST(PngCodec, OutputOver32MiBIsRefused) {
    // Noise does not compress: 2900 x 2900 RGBA is just above 32 MiB.
    RgbaImage image = noise(2900, 2900, 5);
    // The pixels alone take 2900 * 2900 * 4 = 33,640,000 bytes against a limit of 33,554,432.
    auto png = encode_png_limited(image.pixels, image.width, image.height);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message, png_too_large_error);
    EXPECT_EQ(png.error().kind, ErrorKind::invalid_input);
}

}  // namespace
}  // namespace quorvel
