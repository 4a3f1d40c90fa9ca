/*
 * Builds inputs for the image tests: bitmap blocks from a DibSpec, PNGs whose header states a
 * false size, and images of one colour. Field values are written as given, without validation, so
 * that broken blocks can be made too.
 */
#include "images/image_test_support.hpp"

#include <algorithm>
#include <cstring>

#include "images/image_codec.hpp"

namespace quorvel::testing {
namespace {

// Overwrites bytes in place, so `out` must already reach at + 4.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones or zero, which applies the polynomial only when the bit
        // shifted out is 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

}  // namespace

Bytes make_dib(const DibSpec& spec) {
    // At least 40 bytes, so that the fixed offsets below stay inside the buffer even for a 12-byte
    // header.
    Bytes out(std::max<std::size_t>(spec.header_size, 40), 0);
    put_u32(out, 0, spec.header_size);
    put_u32(out, 4, static_cast<std::uint32_t>(spec.width));
    put_u32(out, 8, static_cast<std::uint32_t>(spec.height));
    put_u16(out, 12, spec.planes);
    put_u16(out, 14, spec.bit_count);
    put_u32(out, 16, spec.compression);
    put_u32(out, 32, spec.colours_used);
    out.resize(spec.header_size);  // a shorter header keeps only its size field right
    // A 40-byte header is followed by its masks, while a longer one holds them from offset 40 on,
    // so it must have room: 52 bytes fit three, 56 or more fit four.
    for (std::size_t i = 0; i < spec.masks.size(); ++i) {
        if (spec.header_size == 40) {
            out.resize(out.size() + 4);
            put_u32(out, out.size() - 4, spec.masks[i]);
        } else {
            put_u32(out, 40 + 4 * i, spec.masks[i]);
        }
    }
    // Entries are given as 0xRRGGBB and stored blue, green, red, zero.
    for (auto colour : spec.palette) {
        out.push_back(static_cast<std::uint8_t>(colour));
        out.push_back(static_cast<std::uint8_t>(colour >> 8));
        out.push_back(static_cast<std::uint8_t>(colour >> 16));
        out.push_back(0);
    }
    out.insert(out.end(), spec.pixels.begin(), spec.pixels.end());
    return out;
}

Bytes png_with_size(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    Bytes png = *encode_png_limited(image.pixels, image.width, image.height);
    // Signature (8), IHDR length and type (8), then width and height big-endian.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    // The checksum covers the chunk type (4 bytes) and the IHDR data (13) from offset 12, and sits
    // right behind them at 29. It must be renewed, or a decoder could refuse the header for its
    // checksum rather than its size.
    std::uint32_t crc = crc32(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    RgbaImage image{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c) image.pixels[i + c] = static_cast<std::uint8_t>(rgba >> (24 - 8 * c));
    return image;
}

}  // namespace quorvel::testing
