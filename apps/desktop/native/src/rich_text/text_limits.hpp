#pragma once
// Size rules and small text helpers shared by the HTML and RTF readers.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The longest text a rich format may give, in UTF-8 bytes.
inline constexpr std::size_t max_rich_text_bytes = 1'048'576;

inline constexpr std::string_view rich_text_too_long_error = "提取的文字超过 1 MiB 限制";

// The text without White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text);

// True when the UTF-8 text holds a character that is not White_Space.
bool has_visible_character(std::string_view text);

// UTF-16 to UTF-8, unpaired surrogates becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace quorvel
