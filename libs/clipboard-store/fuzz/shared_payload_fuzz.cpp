// Reads arbitrary bytes as a shared payload. Whatever reads must validate and key without
// crashing, and its written form must read back to the same payload and the same text, since the
// store keeps and re-queues payloads as their written text.
#include <string>

#include "fuzz_support.hpp"
#include "quorvel/model/shared_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    // The byte-string entry, as the metadata pull uses it on decrypted payloads.
    auto payload = parse_shared_payload(ByteView(data, size));
    if (!payload) return 0;

    (void)validate_shared_payload(*payload);
    QUORVEL_FUZZ_CHECK(!shared_entity_key(*payload).empty());

    std::string first = serialize_shared_payload(*payload);
    auto again = parse_shared_payload(first);
    QUORVEL_FUZZ_CHECK(again.has_value() && *again == *payload);
    QUORVEL_FUZZ_CHECK(serialize_shared_payload(*again) == first);
    return 0;
}
