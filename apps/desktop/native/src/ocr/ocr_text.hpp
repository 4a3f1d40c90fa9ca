#pragma once
// The text side of a recognition: the engine's lines joined into one text under its limit, and the
// white-space rule for CJK ideographs, between which engines see gaps that the text has not.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/ocr_engine.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::desktop::ocr {

// The longest recognised text in UTF-8 bytes, before normalisation.
inline constexpr std::size_t max_ocr_text_bytes = 1'048'576;
inline constexpr std::string_view text_too_long_text = "识别文字超过 1 MiB 限制";

// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF, U+20000–U+323AF.
bool is_cjk_ideograph(char32_t c);

// The line texts in the engine's order with one line feed between two lines; fails with
// "识别文字超过 1 MiB 限制" as soon as the text grows past 1 MiB (exactly 1 MiB passes).
Result<std::string> join_ocr_lines(const std::vector<platform::OcrLine>& lines);

// Copies the text, dropping each white-space character (White_Space other than line feed and
// carriage return) whose neighbours are both CJK ideographs: the character last written before it,
// and the next character that is not White_Space (line feeds and carriage returns are looked past).
// Every other character, runs of white space elsewhere included, is kept as it is.
std::string normalize_ocr_text(std::string_view text);

// Whether a word of the engine counts for the crop of a small image: it holds a Unicode alphabetic
// or numeric character (CJK ideographs are alphabetic).
bool has_letter_or_digit(std::string_view word);

}  // namespace quorvel::desktop::ocr
