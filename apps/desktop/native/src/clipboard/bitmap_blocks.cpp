/*
 * Turns an RGBA image into one memory block of header and pixels for each bitmap format. Both
 * builders first get a zeroed block with the shared header fields from one helper, then fill the
 * pixels behind it in a single pass. They keep no state and leave the image unchanged.
 */
#include "clipboard/bitmap_blocks.hpp"

#include <cstdint>

namespace quorvel::desktop::clipboard {

namespace {

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t lcs_srgb = 0x73524742;

void put_u32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The fields both headers share, the rest left zero: size, width, negative height (rows top-down),
// one plane, 32 bits, the compression and the pixel bytes.
Bytes header_block(const RgbaImage& image, std::size_t header_size, std::uint32_t compression) {
    // Sizes the block, while the callers' loops run over `image.pixels`: that must hold exactly
    // this many bytes.
    const std::uint32_t pixel_bytes = image.width * image.height * 4;
    Bytes block(header_size + pixel_bytes, 0);
    put_u32(block, 0, static_cast<std::uint32_t>(header_size));
    put_u32(block, 4, image.width);
    // Widened before negating, then cut to two's complement: height 2 is stored as 0xFFFFFFFE,
    // which reads as -2.
    put_u32(block, 8, static_cast<std::uint32_t>(-static_cast<std::int64_t>(image.height)));
    put_u16(block, 12, 1);
    put_u16(block, 14, 32);
    put_u32(block, 16, compression);
    put_u32(block, 20, pixel_bytes);
    return block;
}

// Adding 127 rounds to nearest: channel 100 at alpha 127 gives 45467 / 255 = 178, where plain
// division would give 177.
std::uint8_t over_white(std::uint32_t channel, std::uint32_t alpha) {
    return static_cast<std::uint8_t>(((255 - alpha) * 255 + channel * alpha + 127) / 255);
}

}  // namespace

Bytes dib_v5_block(const RgbaImage& image) {
    Bytes block = header_block(image, dib_v5_header_size, bi_bitfields);
    // The masks apply to a pixel read as a little-endian number, so red is its third byte, `out[i
    // + 2]` below.
    put_u32(block, 40, 0x00FF0000);  // red mask
    put_u32(block, 44, 0x0000FF00);  // green
    put_u32(block, 48, 0x000000FF);  // blue
    put_u32(block, 52, 0xFF000000);  // alpha
    put_u32(block, 56, lcs_srgb);
    std::uint8_t* out = block.data() + dib_v5_header_size;
    const std::uint8_t* in = image.pixels.data();
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
        out[i + 3] = in[i + 3];
    }
    return block;
}

Bytes dib_block_over_white(const RgbaImage& image) {
    Bytes block = header_block(image, dib_header_size, bi_rgb);
    std::uint8_t* out = block.data() + dib_header_size;
    const std::uint8_t* in = image.pixels.data();
    // Comparing `i + 3` instead of subtracting from the size keeps an empty image from wrapping
    // around.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const std::uint32_t alpha = in[i + 3];
        out[i] = over_white(in[i + 2], alpha);
        out[i + 1] = over_white(in[i + 1], alpha);
        out[i + 2] = over_white(in[i], alpha);
        out[i + 3] = 0;
    }
    return block;
}

}  // namespace quorvel::desktop::clipboard
