#pragma once
// The readers of the values the service writes as texts: cursors (decimal unsigned 64-bit numbers)
// and ids (UUIDs). Their failures carry the reader's own text, which the sync pass shows as it
// stands.
#include <cstdint>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::desktop::cloud {

namespace reader_text {
inline constexpr std::string_view empty_integer = "cannot parse integer from empty string";
inline constexpr std::string_view invalid_digit = "invalid digit found in string";
inline constexpr std::string_view integer_too_large = "number too large to fit in target type";
inline constexpr std::string_view uuid_length = "invalid UUID length";
inline constexpr std::string_view uuid_character = "invalid character in UUID";
inline constexpr std::string_view uuid_groups = "invalid UUID group layout";
}  // namespace reader_text

// ASCII digits with an optional leading "+", within 0 to 2^64 - 1.
Result<std::uint64_t> read_cursor_text(std::string_view text);

// 32 hexadecimal digits, plain, hyphenated 8-4-4-4-12, braced, or after "urn:uuid:".
Status read_uuid(std::string_view text);

}  // namespace quorvel::desktop::cloud
