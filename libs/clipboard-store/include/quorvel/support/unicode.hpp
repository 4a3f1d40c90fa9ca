#pragma once
// Unicode rules that stored data depends on (group name keys, link detection, search trimming).
// All of them come from ICU so that every device computes the same values.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// True when any character of the UTF-8 text has the White_Space property.
bool contains_white_space(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The text's runs of White_Space characters, leading and trailing ones dropped, each made one
// space (U+0020): the words of the text, joined by single spaces.
std::string collapse_white_space(std::string_view text);

// Unicode Normalization Form KC.
std::string to_nfkc(std::string_view text);

// Full Unicode lower-case mapping, with capital sigma at the end of a word becoming final sigma.
std::string to_lower_full(std::string_view text);

// Well-formed UTF-8: no stray, truncated or overlong sequence, no surrogate, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values (code points) of a UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of a UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace quorvel
