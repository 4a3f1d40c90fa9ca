#include "image_capture_check.hpp"

// A whole image capture from a CF_DIB / CF_DIBV5 block: checks, decoding, fingerprint,
// full PNG and thumbnail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_image_capture(data, size, true);
}
