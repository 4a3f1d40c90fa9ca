#pragma once
// Size facts of an image item and the text recognised in an image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/json/value_fwd.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t byte_length = 0;  // length of the full-size PNG
    friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

struct OcrText {
    std::uint32_t engine_version = 0;  // 0: unknown
    std::string text;
    std::string language;
    std::int64_t recognized_at = 0;
    friend bool operator==(const OcrText&, const OcrText&) = default;
};

// Characters (code points) of the title that an image item takes from its recognised text.
inline constexpr std::size_t ocr_title_length = 60;

// The words of a recognised text joined by single spaces, cut to its first 60 characters; empty for
// a text of white space only.
std::string ocr_title(std::string_view text);

void serialize_image_info(const ImageInfo& info, std::string& out);
void serialize_ocr_text(const OcrText& ocr, std::string& out);

Result<ImageInfo> parse_image_info(const json::Value& value);
Result<OcrText> parse_ocr_text(const json::Value& value);

}  // namespace quorvel
