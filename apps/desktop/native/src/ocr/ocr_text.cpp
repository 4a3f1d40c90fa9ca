/*
 * Turns the engine's lines into one bounded text, removes white space between ideographs and tells
 * words from mere punctuation. Both scanning functions step through UTF-8 with `code_point_at`,
 * which yields a value or none and the next offset. No state is kept between calls.
 */
#include "ocr/ocr_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::ocr {

namespace {

// One code point of `text` at `at`: its value (none for a byte that starts no valid sequence) and
// where the next one begins.
struct CodePoint {
    std::optional<char32_t> value;
    std::size_t end = 0;
};

CodePoint code_point_at(std::string_view text, std::size_t at) {
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    // Moves `i` past at least one byte even on a malformed sequence, for which `c` turns negative,
    // so the loops that continue at `end` come to a stop. Offsets are 32-bit, which bounds the
    // length of the text.
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    CodePoint out;
    out.end = static_cast<std::size_t>(i);
    if (c >= 0) out.value = static_cast<char32_t>(c);
    return out;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r';
}

bool is_ideograph(const std::optional<char32_t>& c) {
    return c && is_cjk_ideograph(*c);
}

}  // namespace

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x323AF);
}

Result<std::string> join_ocr_lines(const std::vector<platform::OcrLine>& lines) {
    std::string text;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (n > 0) text += '\n';
        text += lines[n].text;
        // Checked after each line with its line feed counted, so the text overshoots the limit by
        // no more than one line before the call fails.
        if (text.size() > max_ocr_text_bytes) return fail(std::string(text_too_long_text));
    }
    return text;
}

std::string normalize_ocr_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> last_written;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint here = code_point_at(text, at);
        const bool droppable = here.value && is_white_space(*here.value) && !is_line_break(*here.value);
        if (droppable && is_ideograph(last_written)) {
            std::optional<char32_t> next;
            // Looks past the rest of the run without writing anything. In "中 \n文" the space finds
            // 文 behind the line feed and is dropped, while the line feed is copied in its own
            // turn.
            for (std::size_t ahead = here.end; ahead < text.size();) {
                const CodePoint after = code_point_at(text, ahead);
                if (!after.value || !is_white_space(*after.value)) {
                    next = after.value;
                    break;
                }
                ahead = after.end;
            }
            if (is_ideograph(next)) {
                // `last_written` stays on the ideograph, so a second space in the same run is
                // judged by the same neighbour and dropped too.
                at = here.end;
                continue;
            }
        }
        out.append(text.substr(at, here.end - at));
        // A kept space or line feed becomes the left neighbour, which is why the space in "中\n 文"
        // stays.
        last_written = here.value;
        at = here.end;
    }
    return out;
}

bool has_letter_or_digit(std::string_view word) {
    for (std::size_t at = 0; at < word.size();) {
        const CodePoint here = code_point_at(word, at);
        at = here.end;
        if (!here.value) continue;
        const auto c = static_cast<UChar32>(*here.value);
        // The numeric type brings in digits such as "7", which are not alphabetic.
        if (is_cjk_ideograph(*here.value) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
            u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
            return true;
    }
    return false;
}

}  // namespace quorvel::desktop::ocr
