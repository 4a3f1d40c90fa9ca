#pragma once
// Pictures of text for the recognition tests and benchmarks, drawn with Pango and cairo: dark text
// in a Noto font on white, wrapped to the picture's width, as a screenshot or a snippet would show
// it. Encoded as PNG.
#include <cstdint>
#include <string>

#include "quorvel/support/bytes.hpp"

namespace quorvel::linux_desktop::testing {

struct TextPicture {
    std::uint32_t width = 400;
    std::uint32_t height = 100;
    std::string text;  // lines separated by "\n"; long lines wrap
    std::string font = "Noto Sans CJK SC";
    int pixel_size = 18;
    int margin = 12;
};

Bytes render_text_png(const TextPicture& picture);

}  // namespace quorvel::linux_desktop::testing
