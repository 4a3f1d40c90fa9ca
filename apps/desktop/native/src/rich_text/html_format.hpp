#pragma once
// The Windows "HTML Format" clipboard block: a header of "Key:value" lines giving byte offsets,
// then the document, with the copied part between two comment markers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/support/bytes.hpp"

namespace quorvel {

// How much of the block's start is searched for header lines.
inline constexpr std::size_t html_header_search_bytes = 8192;

// The value of the first header line that starts with `key` (e.g. "StartFragment:") and holds a
// decimal number: an optional "+", digits only, within 64 bits, white space around it ignored.
std::optional<std::uint64_t> find_html_header_value(ByteView bytes, std::string_view key);

// The copied part of a block already cut at its first zero byte: the StartFragment/EndFragment
// range, else the text between the fragment comments, else the StartHTML/EndHTML range, else all.
ByteView html_fragment(ByteView document);

}  // namespace quorvel
