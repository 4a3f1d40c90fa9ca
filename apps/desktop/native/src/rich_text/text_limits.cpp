/*
 * Walks text one code point at a time with ICU's macros to trim its end, to look for visible
 * content and to convert UTF-16 to UTF-8. Bad input never fails: malformed UTF-8 counts as
 * content, and lone surrogates are replaced.
 */
#include "rich_text/text_limits.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "quorvel/support/unicode.hpp"

namespace quorvel {

std::string_view trim_white_space_end(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t before = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, before, c);
        // U8_PREV sets c negative for malformed bytes; they stop the trimming and stay in the
        // result.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = before;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

bool has_visible_character(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return true;
    }
    return false;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    // Exact for ASCII only; U+4F60, for example, is one unit but three bytes, and the string then
    // grows.
    out.reserve(units.size());
    auto length = static_cast<std::int32_t>(units.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(units.data(), i, length, c);
        // U16_NEXT has already joined valid pairs, so a surrogate left here is unpaired. It must
        // be replaced before the unchecked append below, which needs a valid code point and at
        // most four bytes.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char buffer[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace quorvel
