#pragma once
// PNG and BMP decoding under fixed limits, and PNG encoding.
#include <cstdint>

#include "images/rgba_image.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

enum class ImageFormat { png, bmp };

// Decodes `bytes` as `format` (never guessed) to RGBA. Refusals (ErrorKind::invalid_input): an
// unreadable header, or one beyond 16,000 pixels a side or 128 MiB of decoder memory, gives the
// unreadable-image text; no pixels or more than 16,000,000 the pixel-count text; a failure in the
// pixel data the decoder's own text. Nothing is allocated before the header has passed the limits.
Result<RgbaImage> decode_image_limited(ByteView bytes, ImageFormat format);

// A BMP file given in two pieces, the first one holding its headers: lets a clipboard bitmap be
// read as a file without copying its pixels behind a new file header.
Result<RgbaImage> decode_bmp_pieces(ByteView head, ByteView body);

// PNG of 8-bit RGBA pixels, fast deflate and adaptive row filters. Output beyond 32 MiB is refused
// as soon as it is written (ErrorKind::invalid_input); encoder failures carry the encoder's text.
Result<Bytes> encode_png_limited(ByteView rgba, std::uint32_t width, std::uint32_t height);

}  // namespace quorvel
