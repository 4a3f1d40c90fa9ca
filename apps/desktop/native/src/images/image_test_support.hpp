#pragma once
// Builders of bitmap blocks and PNG files for the image tests.
#include <cstdint>
#include <vector>

#include "images/rgba_image.hpp"

namespace quorvel::testing {

struct DibSpec {
    std::uint32_t header_size = 40;
    std::int32_t width = 1;
    std::int32_t height = 1;  // negative: rows top-down
    std::uint16_t planes = 1;
    std::uint16_t bit_count = 24;
    std::uint32_t compression = 0;
    std::uint32_t colours_used = 0;
    std::vector<std::uint32_t> masks = {};    // after a 40-byte header, else in the header from offset 40
    std::vector<std::uint32_t> palette = {};  // 0x00RRGGBB
    std::vector<std::uint8_t> pixels = {};    // rows as stored, padding included
};

Bytes make_dib(const DibSpec& spec);

// A PNG of the pixels through our encoder, then with its size fields rewritten (and the header's
// checksum fixed), for header-limit cases.
Bytes png_with_size(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint32_t rgba);

}  // namespace quorvel::testing
