#pragma once
// Decoded pixels: 8-bit red, green, blue and alpha per pixel, not premultiplied, rows top-down
// without padding.
#include <cstdint>

#include "quorvel/support/bytes.hpp"

namespace quorvel {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;  // width * height * 4 bytes
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace quorvel
