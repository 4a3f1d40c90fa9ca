#pragma once
// Code points and percent-encoding as URLs use them: UTF-8 read with U+FFFD for malformed bytes,
// the standard's percent-encode sets, and percent-decoding to bytes.
#include <string>
#include <string_view>

namespace quorvel::links {

// A URL component's percent-encode set: which code points are written as %XX of their UTF-8
// bytes. Each set holds the ones before it (special_query holds query, userinfo holds path).
enum class EncodeSet {
    c0_control,     // C0 controls and everything above U+007E: opaque paths and hosts
    fragment,       // + space " < > `
    query,          // + space " # < >  (the c0_control set, not the fragment set)
    special_query,  // query + '
    path,           // query + ? ` { }
    userinfo,       // path + / : ; = @ [ \ ] ^ |
};

// The WHATWG decoding of UTF-8: each maximal malformed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// Appends `c` itself, or the %XX (upper-case hexadecimal) of each of its UTF-8 bytes when it is in
// `set`.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Every "%" followed by two hexadecimal digits becomes that byte; everything else stays.
std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
inline bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
inline bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
inline char32_t ascii_lower(char32_t c) {
    return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}
inline int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - U'0');
    return static_cast<int>(ascii_lower(c) - U'a') + 10;
}

}  // namespace quorvel::links
