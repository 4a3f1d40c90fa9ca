// Reads arbitrary bytes as each of the cloud client's records: the saved session, an envelope, a
// device profile and a cached device list. Whatever reads must write a text that reads back to the
// same record, since the session and the device cache are kept as their written text.
#include <string>

#include "fuzz_support.hpp"
#include "quorvel/model/cloud_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    ByteView bytes(data, size);
    if (auto secrets = parse_secrets(bytes)) {
        auto again = parse_secrets(as_bytes(serialize_secrets(*secrets)));
        QUORVEL_FUZZ_CHECK(again.has_value() && *again == *secrets);
    }
    if (auto envelope = parse_envelope(as_text(bytes)); envelope && envelope->version == 1) {
        auto again = parse_envelope(serialize_envelope(*envelope));
        QUORVEL_FUZZ_CHECK(again.has_value() && *again == *envelope);
    }
    if (auto profile = parse_device_profile(bytes)) {
        auto again = parse_device_profile(as_bytes(serialize_device_profile(*profile)));
        QUORVEL_FUZZ_CHECK(again.has_value() && *again == *profile);
    }
    if (auto devices = parse_connected_device_list(as_text(bytes))) {
        auto again = parse_connected_device_list(serialize_connected_device_list(*devices));
        QUORVEL_FUZZ_CHECK(again.has_value() && *again == *devices);
    }
    return 0;
}
