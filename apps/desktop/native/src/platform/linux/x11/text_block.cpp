/*
 * Converts between UTF-8 and little-endian UTF-16 blocks through ICU, and turns markup in either
 * encoding into UTF-8. The public functions first cut trailing zero bytes or collect units up to a
 * zero unit, then hand the rest to one of two ICU wrappers and pass its error on unchanged. Each
 * wrapper calls ICU twice, once for the length and once for the text. Nothing is kept between
 * calls.
 */
#include "platform/linux/x11/text_block.hpp"

#include <unicode/ustring.h>

#include <climits>

namespace quorvel::x11 {
namespace {

ByteView without_trailing_zeros(ByteView bytes) {
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    return bytes.first(n);
}

X11Result<std::u16string> utf8_to_utf16(std::string_view utf8) {
    // UTF-8 never gives more UTF-16 units than it has bytes, so this bound keeps the length cast
    // and the unit count within int32.
    if (utf8.size() > INT32_MAX / 2) return x11_fail(X11ErrorCode::too_large, "text too long to convert");
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
    // With no room given, ICU reports an overflow for valid non-empty text; that is the expected
    // outcome, and `units` holds the needed length all the same.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return x11_fail(X11ErrorCode::invalid_text, "text is not valid UTF-8");
    }
    std::u16string out(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    // The buffer has no room for ICU's terminator; that gives a warning, which U_FAILURE does not
    // count.
    u_strFromUTF8(out.data(), units, nullptr, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return x11_fail(X11ErrorCode::invalid_text, "text is not valid UTF-8");
    return out;
}

X11Result<std::string> utf16_to_utf8(std::u16string_view units) {
    // One unit can take three UTF-8 bytes, so a third of the range keeps `length` from
    // overflowing.
    if (units.size() > INT32_MAX / 3) return x11_fail(X11ErrorCode::too_large, "text too long to convert");
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<std::int32_t>(units.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return x11_fail(X11ErrorCode::invalid_text, "text is not valid UTF-16");
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, units.data(), static_cast<std::int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return x11_fail(X11ErrorCode::invalid_text, "text is not valid UTF-16");
    return out;
}

// Code units of `bytes` read two at a time in the given byte order, up to the first zero unit.
std::u16string read_units(ByteView bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // The bytes 2D 4E are 0x4E2D in little-endian order and 0x2D4E in big-endian. A lone last byte
    // would be skipped, so callers test for an odd length first.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto unit = big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                               : static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}

}  // namespace

X11Result<Bytes> utf8_to_text_block(ByteView utf8) {
    auto text = without_trailing_zeros(utf8);
    auto units = utf8_to_utf16({reinterpret_cast<const char*>(text.data()), text.size()});
    if (!units) return std::unexpected(units.error());
    Bytes block;
    block.reserve((units->size() + 1) * 2);
    for (char16_t unit : *units) {
        block.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        block.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    block.push_back(0);
    block.push_back(0);
    return block;
}

X11Result<std::string> text_block_to_utf8(ByteView block) {
    if (block.size() % 2 != 0) return x11_fail(X11ErrorCode::invalid_text, "text block has an odd length");
    return utf16_to_utf8(read_units(block, false));
}

X11Result<std::string> markup_to_utf8(ByteView markup) {
    // The marks are looked for before zeros are trimmed, as a little-endian '<' ends in a zero
    // byte: FF FE 3C 00 would shrink to three bytes.
    if (markup.size() >= 2 && markup[0] == 0xFF && markup[1] == 0xFE) {
        if (markup.size() % 2 != 0)
            return x11_fail(X11ErrorCode::invalid_text, "UTF-16 markup has an odd length");
        return utf16_to_utf8(read_units(markup.subspan(2), false));
    }
    if (markup.size() >= 2 && markup[0] == 0xFE && markup[1] == 0xFF) {
        if (markup.size() % 2 != 0)
            return x11_fail(X11ErrorCode::invalid_text, "UTF-16 markup has an odd length");
        return utf16_to_utf8(read_units(markup.subspan(2), true));
    }
    auto text = without_trailing_zeros(markup);
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) text = text.subspan(3);
    std::string_view utf8{reinterpret_cast<const char*>(text.data()), text.size()};
    // Checked by converting once, so the stored block is known to be valid UTF-8.
    if (auto check = utf8_to_utf16(utf8); !check) return std::unexpected(check.error());
    return std::string(utf8);
}

}  // namespace quorvel::x11
