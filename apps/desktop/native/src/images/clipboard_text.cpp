/*
 * Converts between clipboard UTF-16 blocks and UTF-8 one code point at a time, using ICU's macros.
 * Decoding first cuts the block at its zero unit, so what follows is never validated, and refuses
 * bad input; encoding replaces it instead.
 */
#include "images/clipboard_text.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace quorvel {

std::u16string copy_utf16_until_nul(ByteView bytes) {
    std::u16string units;
    // Comparing i + 1 leaves out a last odd byte and cannot wrap on an empty block.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}

Result<std::string> decode_clipboard_text(ByteView bytes) {
    if (bytes.size() % 2 != 0) return fail("剪贴板文字格式不完整", ErrorKind::invalid_input);
    std::u16string units = copy_utf16_until_nul(bytes);
    std::string text;
    text.reserve(units.size());
    auto length = static_cast<std::int32_t>(units.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(units.data(), i, length, c);
        // U16_NEXT returns an unpaired surrogate as it is, while a proper pair arrives combined.
        if (U_IS_SURROGATE(c)) return fail("剪贴板文字不是有效的 UTF-16", ErrorKind::invalid_input);
        char buffer[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each character, so an oversized text stops early; exactly 1,048,576 bytes
        // pass.
        if (text.size() > max_clipboard_text_bytes)
            return fail("文字超过 1 MiB 限制", ErrorKind::invalid_input);
    }
    return text;
}

Bytes encode_clipboard_text(std::string_view text) {
    Bytes block;
    block.reserve(text.size() * 2 + 2);
    auto put = [&block](std::uint16_t unit) {
        block.push_back(static_cast<std::uint8_t>(unit & 0xff));
        block.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT reports an ill-formed sequence as a negative value.
        if (c < 0) c = 0xFFFD;
        if (U_IS_BMP(c)) {
            put(static_cast<std::uint16_t>(c));
        } else {
            put(U16_LEAD(c));
            put(U16_TRAIL(c));
        }
    }
    put(0);
    return block;
}

}  // namespace quorvel
