#include "image_capture_check.hpp"

// A whole image capture from "PNG" data: checks, decoding, fingerprint, full PNG and thumbnail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_image_capture(data, size, false);
}
