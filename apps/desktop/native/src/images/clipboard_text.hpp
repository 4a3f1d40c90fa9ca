#pragma once
// CF_UNICODETEXT blocks: little-endian UTF-16 ending at a zero unit, in a block that may be longer.
#include <string>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

inline constexpr std::size_t max_clipboard_text_bytes = 1'048'576;

// The code units (two bytes each, little-endian) up to, not including, the first zero unit; a last
// odd byte is not a unit.
std::u16string copy_utf16_until_nul(ByteView bytes);

// The text of a CF_UNICODETEXT block as UTF-8; empty for an empty block or one that starts with a
// zero unit. Refused (ErrorKind::invalid_input): an odd length, an unpaired surrogate, more than
// 1 MiB of UTF-8.
Result<std::string> decode_clipboard_text(ByteView bytes);

}  // namespace quorvel
