#pragma once
// Byte buffers of the X11 layer, and one target's data as the clipboard offers it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::x11 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_byte_view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text_view(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One X target and its bytes. The bytes are shared: several targets often carry the same data
// (UTF8_STRING and text/plain), and a transfer in progress keeps them alive after a newer write.
struct TargetData {
    std::string target;
    std::shared_ptr<const Bytes> data;
};

}  // namespace quorvel::x11
