/*
 * Converts between UTF-8 bytes, code points and the %XX escapes of URL components. Text is decoded
 * into code points, and each is then appended either as it is or as the escapes of its UTF-8
 * bytes, depending on the component's set. Percent-decoding yields raw bytes, which need not be
 * valid UTF-8.
 */
#include "links/percent_encoding.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvel::links {

namespace {

// Past the first test only printable ASCII is left. "%" is in none of the sets, so escapes already
// present in a text are not escaped again.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any_of = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return any_of(U" \"<>`");
        case EncodeSet::query:
            return any_of(U" \"#<>");
        case EncodeSet::special_query:
            return any_of(U" \"#<>'");
        case EncodeSet::path:
            return any_of(U" \"#<>?`{}");
        case EncodeSet::userinfo:
            return any_of(U" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Each code point comes from at least one byte, so the byte count is enough room.
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // ICU indexes with 32-bit integers; callers refuse longer texts before decoding them.
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(data, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// Expects a Unicode scalar value and does not check for one. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A code point outside the set is at most U+007E, so the cast to char loses nothing. U+00E9 is in
// every set and becomes "%C3%A9".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    // Unsigned, because a negative char from a byte above 0x7F would give a negative index into
    // the digits.
    for (unsigned char byte : bytes) {
        out.push_back('%');
        out.push_back(upper_hex[byte >> 4]);
        out.push_back(upper_hex[byte & 0xF]);
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(text[i + 2]))));
            // Skipping the digits makes this a single pass: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace quorvel::links
