#include "fuzz_support.hpp"
#include "images/captured_image.hpp"
#include "images/image_limits.hpp"

// A whole image capture from "PNG" data: checks, decoding, fingerprint,
// full PNG and thumbnail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = quorvel::decode_dib(quorvel::ByteView(data, size), false);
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
