/*
 * Builds small bitmaps field by field, wraps them into BMP files and unwraps them again, expecting
 * the original bytes back. Further cases alter a good file's header fields or insert a gap, to pin
 * down which files are repacked, refused or handed on unchanged. Expected offsets are written as
 * sums of file header, bitmap header, masks and palette.
 */
#include "platform/linux/x11/bitmap_file.hpp"

#include <gtest/gtest.h>

namespace quorvel::x11 {
namespace {

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The top byte is cast before its shift, since shifting a set high bit into an int's sign would
// not be portable.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A bitmap with the given header size, bit count, compression and colours used, followed by
// `tail` bytes of masks, palette and pixels.
Bytes dib(std::uint32_t header, std::uint16_t bits, std::uint32_t compression, std::uint32_t colours,
          std::size_t tail) {
    // The tail is filled with 0x5A and the header with zeros, so header fields not set below read
    // as 0.
    Bytes b(header + tail, 0x5A);
    std::fill(b.begin(), b.begin() + header, 0);
    put_u32(b, 0, header);
    // A shorter header, such as the 12-byte one, has no room for the fields below, which reach up
    // to byte 36.
    if (header < 40) return b;
    put_u32(b, 4, 2);
    // A negative height marks rows stored from the top down.
    put_u32(b, 8, static_cast<std::uint32_t>(-1));
    b[12] = 1;
    b[14] = static_cast<std::uint8_t>(bits);
    put_u32(b, 16, compression);
    put_u32(b, 32, colours);
    return b;
}

TEST(BitmapFile, FileHeaderPointsPastHeaderMasksAndPalette) {
    struct Case {
        std::string_view id;
        Bytes bitmap;
        std::uint32_t pixel_offset;
    } cases[] = {
        {"rgb-32", dib(40, 32, 0, 0, 8), 14 + 40},
        {"bitfields-40", dib(40, 32, 3, 0, 12 + 8), 14 + 40 + 12},
        {"alphabitfields-40", dib(40, 32, 6, 0, 16 + 8), 14 + 40 + 16},
        {"v5-bitfields-masks-inside", dib(124, 32, 3, 0, 8), 14 + 124},
        {"palette-8-bit-implied", dib(40, 8, 0, 0, 1024 + 4), 14 + 40 + 1024},
        {"palette-4-bit-given", dib(40, 4, 0, 3, 12 + 4), 14 + 40 + 12},
    };
    for (const auto& c : cases) {
        auto file = dib_to_bmp_file(c.bitmap);
        ASSERT_TRUE(file) << c.id;
        EXPECT_EQ((*file)[0], 'B') << c.id;
        EXPECT_EQ((*file)[1], 'M') << c.id;
        EXPECT_EQ(u32(*file, 2), c.bitmap.size() + 14) << c.id;
        EXPECT_EQ(u32(*file, 10), c.pixel_offset) << c.id;
        // The offset written by the wrapper equals 14 plus the pixel start, so this takes the path
        // that copies the bitmap whole.
        EXPECT_EQ(bmp_file_to_dib(*file).value(), c.bitmap) << c.id;
    }
    // Two refusals: a 12-byte header is not among the known sizes, and an 8-bit bitmap with no
    // colour count implies 40 + 1024 bytes before its pixels, but has only 50 in total.
    EXPECT_EQ(dib_to_bmp_file(dib(12, 24, 0, 0, 6)).error().code, X11ErrorCode::invalid_format);
    EXPECT_EQ(dib_to_bmp_file(dib(40, 8, 0, 0, 10)).error().code,
              X11ErrorCode::invalid_format);  // palette cut off
}

TEST(BitmapFile, PixelsAfterAGapArePackedBehindThePalette) {
    Bytes bitmap = dib(40, 32, 0, 0, 8);
    Bytes file = dib_to_bmp_file(bitmap).value();
    file.insert(file.begin() + 54, {0xEE, 0xEE, 0xEE, 0xEE});  // what some encoders leave for alignment
    // The pixels began at 14 + 40 = 54 and moved by the 4 inserted bytes.
    put_u32(file, 10, 58);
    put_u32(file, 2, static_cast<std::uint32_t>(file.size()));
    EXPECT_EQ(bmp_file_to_dib(file).value(), bitmap);
}

TEST(BitmapFile, FilesThatCannotBeUnwrapped) {
    Bytes good = dib_to_bmp_file(dib(40, 32, 0, 0, 8)).value();
    Bytes not_bmp = good;
    not_bmp[0] = 'X';
    Bytes offset_into_header = good;
    // The pixels of this 62-byte file start at 54, so 20 lies inside the header and 1000 beyond
    // the end.
    put_u32(offset_into_header, 10, 20);
    Bytes offset_past_end = good;
    put_u32(offset_past_end, 10, 1000);
    // The last one is too short to hold a file header, though its signature is right.
    for (const Bytes& bad : {not_bmp, offset_into_header, offset_past_end, Bytes{'B', 'M', 0}}) {
        auto unwrapped = bmp_file_to_dib(bad);
        ASSERT_FALSE(unwrapped);
        EXPECT_EQ(unwrapped.error().code, X11ErrorCode::invalid_format);
    }
    // A header this layer does not know is handed on for the decoder to refuse with its own words.
    Bytes core = {'B', 'M', 32, 0, 0, 0, 0, 0, 0,  0, 26, 0, 0, 0, 12, 0,
                  0,   0,   1,  0, 1, 0, 1, 0, 24, 0, 1,  2, 3, 0, 0,  0};
    // The offset 26 is 14 + 12 and so consistent, but it is not looked at: without a known pixel
    // start, everything after the file header is returned.
    EXPECT_EQ(bmp_file_to_dib(core).value(), Bytes(core.begin() + 14, core.end()));
}

}  // namespace
}  // namespace quorvel::x11
