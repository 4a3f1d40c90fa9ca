#pragma once
// The plain text of "Rich Text Format" clipboard data, by a single forward scan.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

inline constexpr std::size_t max_rtf_groups = 256;

// The RTF's text with no White_Space at its end, or none when it has no visible character. Refused
// data fails with ErrorKind::invalid_input and the reason's text. Memory stays within the output
// bound (1 MiB of UTF-16 units plus undecoded bytes) whatever the input.
Result<std::optional<std::string>> extract_rtf_text(ByteView rtf);

}  // namespace quorvel
