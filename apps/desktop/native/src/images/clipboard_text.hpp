#pragma once
// CF_UNICODETEXT blocks: little-endian UTF-16 ending at a zero unit, in a block that may be longer.
#include <string>
#include <string_view>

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

// The CF_UNICODETEXT block of a UTF-8 text: little-endian UTF-16 (characters beyond the Basic
// Multilingual Plane as surrogate pairs) and one terminating zero unit, so exactly
// (units + 1) * 2 bytes. A byte sequence that is not UTF-8 becomes U+FFFD.
Bytes encode_clipboard_text(std::string_view text);

}  // namespace quorvel
