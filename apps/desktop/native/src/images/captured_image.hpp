#pragma once
// A clipboard image made ready for the history: checked, decoded, normalised, fingerprinted, and
// encoded as PNG at full size and as a thumbnail.
#include <string>

#include "images/rgba_image.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

inline constexpr std::uint32_t thumbnail_max_width = 320;
inline constexpr std::uint32_t thumbnail_max_height = 180;

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// `bytes` is "PNG" data (`is_dib` false) or a CF_DIB / CF_DIBV5 block (`is_dib` true): a bitmap
// info header, optional masks and palette, then the pixels. Refusals carry ErrorKind::invalid_input
// and the text shown as the capture's last error.
Result<CapturedImage> decode_dib(ByteView bytes, bool is_dib);

// Sets every pixel whose alpha is 0 to all zero, so that colour left under full transparency
// cannot tell two images apart.
void clear_transparent_pixels(RgbaImage& image);

// SHA-256 over "image/rgba/v1", a zero byte, width and height (4 bytes little-endian each) and the
// pixels, as 64 lowercase hexadecimal digits. Callers clear transparent pixels first.
std::string image_fingerprint(const RgbaImage& image);

// The thumbnail's size: the image scaled by min(320 / width, 180 / height), small images scaled up,
// each side rounded and at least 1.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The image resampled to `size` by area averaging (each output pixel is the mean of the input area
// it covers, weighted by alpha). Consumes the image: its pixels are premultiplied in place.
Result<RgbaImage> scale_area_average(RgbaImage image, ImageSize size);

// The thumbnail PNG of an image whose transparent pixels are cleared. Consumes the image.
Result<Bytes> encode_thumbnail(RgbaImage image);

}  // namespace quorvel
