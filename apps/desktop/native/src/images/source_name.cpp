/*
 * Turns an executable's path into a display name and a lower-case identifier. The UTF-16 and UTF-8
 * overloads each rewrite the path as well-formed UTF-8, then share one routine that cuts out the
 * last component.
 */
#include "images/source_name.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "quorvel/support/unicode.hpp"

namespace quorvel {
namespace {

// The ICU macro checks neither the buffer nor the code point, so callers replace invalid values
// first; four bytes is the longest UTF-8 sequence.
void append_utf8(std::string& out, UChar32 c) {
    char buffer[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
}

SourceName from_valid_utf8(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto separator = path.find_last_of("/\\");
    std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    // No file name: both texts stay empty ("未知应用" is for a path that cannot be read at all).
    if (name.empty() || name == "." || name == "..") return {};
    // The suffix is cut from the display name only: ".exe" alone gives an empty display name and
    // the identifier ".exe".
    std::string_view shown = name.ends_with(".exe") ? name.substr(0, name.size() - 4) : name;
    return {std::string(shown), to_lower_full(name)};
}

}  // namespace

SourceName unknown_source() {
    return {std::string(unknown_source_name), ""};
}

SourceName source_of_executable_path(std::u16string_view utf16_path) {
    std::string path;
    auto length = static_cast<std::int32_t>(utf16_path.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(utf16_path.data(), i, length, c);
        // U16_NEXT joins a valid pair into one code point, so a surrogate seen here is unpaired.
        append_utf8(path, U_IS_SURROGATE(c) ? 0xFFFD : c);
    }
    return from_valid_utf8(path);
}

SourceName source_of_executable_path(std::string_view utf8_path) {
    std::string path;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8_path.data());
    auto length = static_cast<std::int32_t>(utf8_path.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT reports a malformed sequence as a negative value.
        append_utf8(path, c < 0 ? 0xFFFD : c);
    }
    return from_valid_utf8(path);
}

}  // namespace quorvel
