#pragma once
// What a second launch hands to the running instance: its arguments (program path first) and its
// working folder. The first instance reads it from a peer it has checked, and refuses anything
// longer than max_instance_message bytes or shaped otherwise, so a stray client can neither make it
// allocate without bound nor pass it half a message.
//
// Layout, all numbers 4-byte little-endian: "QVI1" | body length | argument count |
// (length | bytes) per argument | working folder length | bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::linux_desktop {

inline constexpr std::size_t max_instance_message = 64 * 1024;
inline constexpr std::size_t instance_header_size = 8;  // magic and body length

struct InstanceMessage {
    std::vector<std::string> arguments;
    std::string working_folder;
    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// Fails when the whole message would exceed the bound.
Result<Bytes> encode_instance_message(const InstanceMessage& message);

// The body length the header announces; fails for a wrong magic or a body beyond the bound.
Result<std::size_t> instance_body_size(ByteView header);

// The message from its body; fails for anything that does not fill the body exactly.
Result<InstanceMessage> decode_instance_body(ByteView body);

}  // namespace quorvel::linux_desktop
