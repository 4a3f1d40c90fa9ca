#pragma once
// The two bitmap formats an image is written as besides its PNG, both 32 bits per pixel with the
// rows top-down and unpadded: CF_DIBV5 keeps the alpha for programs that read it, CF_DIB is the
// picture composited over white for those that ignore alpha (a transparent pixel would otherwise
// show as black there).
#include "images/rgba_image.hpp"

namespace quorvel::desktop::clipboard {

inline constexpr std::size_t dib_v5_header_size = 124;
inline constexpr std::size_t dib_header_size = 40;

// A BITMAPV5HEADER (BI_BITFIELDS with the 8-bit masks of B, G, R, A and the sRGB colour space)
// followed by the pixels as blue, green, red, alpha, not premultiplied.
Bytes dib_v5_block(const RgbaImage& image);

// A BITMAPINFOHEADER (BI_RGB) followed by the pixels over white: each colour channel c of a pixel
// with alpha A becomes ((255 - A) * 255 + c * A + 127) / 255, stored as blue, green, red, 0.
Bytes dib_block_over_white(const RgbaImage& image);

}  // namespace quorvel::desktop::clipboard
