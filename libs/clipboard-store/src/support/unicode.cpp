/*
 * Tests, trims, measures and rewrites UTF-8 text with ICU, in two ways. The white-space,
 * validation and counting functions walk the bytes in place through next_code_point, so the views
 * they return point into the caller's text and malformed bytes stay as they are. Normalization and
 * lower-casing go through UTF-16 with from_utf8 and to_utf8, which turns malformed sequences into
 * U+FFFD. Offsets are 32-bit, so a text must be shorter than 2 GiB.
 */
#include "quorvel/support/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorvel {
namespace {

// Decodes the code point at `i` and advances; malformed sequences decode as a negative value.
UChar32 next_code_point(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    // Needs i < length. It moves i by at least one byte even on malformed input, so the loops that
    // call this end.
    U8_NEXT(bytes, i, length, c);
    return c;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

bool is_white_space(char32_t code_point) {
    return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

bool contains_white_space(std::string_view text) {
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        UChar32 c = next_code_point(text, i);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

std::string_view trim_white_space(std::string_view text) {
    std::int32_t i = 0;
    // begin == text.size() means that nothing but white space was seen so far. For " a b " begin
    // becomes 1 and end finishes at 4, which gives "a b".
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        std::int32_t start = i;
        UChar32 c = next_code_point(text, i);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            if (begin == text.size()) begin = static_cast<std::size_t>(start);
            end = static_cast<std::size_t>(i);
        }
    }
    // Empty or all-white text leaves end at 0; the empty view still points at the start of the
    // text.
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        std::int32_t start = i;
        UChar32 c = next_code_point(text, i);
        // A malformed sequence is no white space: its bytes stay as they are.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // The space is owed, and written only before the next kept character, so leading and
            // trailing white space vanish: "  a \t b " gives "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string to_nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    // When ICU fails, the caller gets its text back unnormalized.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = nfkc->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return to_utf8(normalized);
}

std::string to_lower_full(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    // The root locale gives the language-neutral full mapping, final sigma included.
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

bool is_valid_utf8(std::string_view text) {
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        if (next_code_point(text, i) < 0) return false;
    }
    return true;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        // A malformed sequence counts as one, like a character.
        next_code_point(text, i);
        ++count;
    }
    return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::int32_t i = 0;
    // Stops early when the text is shorter than count. The cut falls between sequences: two code
    // points of "héllo" are three bytes.
    for (std::size_t n = 0; n < count && i < static_cast<std::int32_t>(text.size()); ++n)
        next_code_point(text, i);
    return text.substr(0, static_cast<std::size_t>(i));
}

}  // namespace quorvel
