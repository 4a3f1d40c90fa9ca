#pragma once
// What both image fuzz targets require of one capture: either a failure with its text, or an image
// within the limits with its fingerprint, PNG and thumbnail.
#include "fuzz_support.hpp"
#include "images/captured_image.hpp"
#include "images/image_limits.hpp"

inline int check_image_capture(const std::uint8_t* data, std::size_t size, bool is_dib) {
    auto image = quorvel::decode_dib(quorvel::ByteView(data, size), is_dib);
    if (!image) {
        QUORVEL_FUZZ_CHECK(!image.error().message.empty());
        return 0;
    }
    QUORVEL_FUZZ_CHECK(image->fingerprint.size() == 64);
    QUORVEL_FUZZ_CHECK(image->info.width > 0 && image->info.height > 0);
    QUORVEL_FUZZ_CHECK(std::uint64_t{image->info.width} * image->info.height <= quorvel::max_image_pixels);
    QUORVEL_FUZZ_CHECK(image->info.byte_length == image->png.size() &&
                       image->png.size() <= quorvel::max_png_bytes);
    QUORVEL_FUZZ_CHECK(!image->thumbnail.empty());
    return 0;
}
