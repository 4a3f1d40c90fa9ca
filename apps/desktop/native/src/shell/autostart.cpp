#include "shell/autostart.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

namespace quorvel::desktop::shell {

namespace {

// Sizes in bytes, the terminating zero included: anything outside is no path we could have
// written, and is not read at all.
constexpr std::uint32_t smallest_value = 3;
constexpr std::uint32_t largest_value = 65'536;

constexpr std::string_view background_argument = " --background";

// Strict conversions: an unpaired surrogate or a byte sequence that is no UTF-8 gives nothing.
std::optional<std::string> to_utf8(const std::u16string& units) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, units.data(), std::int32_t(units.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(std::size_t(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, units.data(), std::int32_t(units.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

std::optional<std::u16string> to_utf16(const std::string& text) {
    if (text.size() > std::size_t(INT32_MAX)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, text.data(), std::int32_t(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(std::size_t(units), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), units, nullptr, text.data(), std::int32_t(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// UTF-8 keeps every ASCII letter in one byte of its own, so folding bytes folds exactly A to Z.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

// The text of the value: little-endian units up to the first zero unit, or to the end.
std::u16string value_text(ByteView bytes) {
    std::u16string units;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        char16_t unit = char16_t(bytes[at] | (bytes[at + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}

}  // namespace

Result<bool> read_autostart(platform::StartAtLogin& login) {
    auto size = login.value_size();
    if (!size) return fail(std::string(autostart_read_failed_text));
    if (!*size) return false;
    const std::uint32_t stored = **size;
    if (stored < smallest_value || stored > largest_value) return false;

    auto read = login.read_value(stored);
    if (!read || read->size() > stored) return fail(std::string(autostart_path_read_failed_text));
    // An odd size still ends on a whole unit: the buffer is rounded up and zero-filled.
    Bytes buffer(stored + (stored & 1u), 0);
    std::copy(read->begin(), read->end(), buffer.begin());

    auto text = to_utf8(value_text(buffer));
    if (!text) return fail(std::string(autostart_path_invalid_text));

    auto executable = login.executable_path();
    if (!executable) return std::unexpected(executable.error());
    const std::string quoted = "\"" + *executable + "\"";
    return equal_ascii_case_insensitive(*text, quoted) ||
           equal_ascii_case_insensitive(*text, quoted + std::string(background_argument));
}

Status write_autostart(platform::StartAtLogin& login, bool enabled) {
    if (auto opened = login.open_for_writing(); !opened) return opened;
    if (!enabled) {
        if (!login.delete_value()) return fail(std::string(autostart_save_failed_text));
        return {};
    }
    auto executable = login.executable_path();
    if (!executable) return fail(std::string(autostart_save_failed_text));
    auto units = to_utf16("\"" + *executable + "\"" + std::string(background_argument));
    if (!units) return fail(std::string(autostart_save_failed_text));
    Bytes content;
    content.reserve((units->size() + 1) * 2);
    for (char16_t unit : *units) {
        content.push_back(std::uint8_t(unit & 0xff));
        content.push_back(std::uint8_t(unit >> 8));
    }
    content.push_back(0);
    content.push_back(0);
    if (!login.set_value(content)) return fail(std::string(autostart_save_failed_text));
    return {};
}

}  // namespace quorvel::desktop::shell
