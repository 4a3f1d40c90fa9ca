/*
 * Picks the text for a clipboard change that has only rich formats. The HTML path cuts the data at
 * its first zero byte, takes the fragment, checks its encoding, renders it and trims the result,
 * ending in a text, an error or an empty optional. Those three outcomes decide whether RTF is
 * tried and which error is reported.
 */
#include "rich_text/rich_text.hpp"

#include <algorithm>

#include "rich_text/html_format.hpp"
#include "rich_text/html_text.hpp"
#include "rich_text/rtf_text.hpp"
#include "rich_text/text_limits.hpp"

#include <unicode/utf8.h>

namespace quorvel {
namespace {

constexpr std::string_view nothing_error = "此富文本没有可提取的文字，未保存这次复制";
constexpr std::string_view html_utf8_error = "HTML 剪贴板不是有效的 UTF-8";

bool is_utf8(ByteView bytes) {
    auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes.data(), i, length, c);
        // A sequence cut off by the end of the data also makes c negative.
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

Result<std::optional<std::string>> extract_html_text(ByteView html_format) {
    auto zero = std::find(html_format.begin(), html_format.end(), std::uint8_t{0});
    ByteView document = html_format.first(static_cast<std::size_t>(zero - html_format.begin()));
    ByteView fragment = html_fragment(document);
    if (!is_utf8(fragment)) return fail(std::string(html_utf8_error), ErrorKind::invalid_input);
    auto rendered = render_html_text(as_text(fragment), html_text_width, max_rich_text_bytes);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    std::string text = std::move(*rendered);
    // Trimmed before the size check, so white space at the end cannot push a text over the limit.
    text.resize(trim_white_space_end(text).size());
    if (text.size() > max_rich_text_bytes)
        return fail(std::string(rich_text_too_long_error), ErrorKind::invalid_input);
    if (!has_visible_character(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

Result<std::string> extract_rich_text(const FormatMap& formats) {
    std::optional<Error> remembered;
    if (auto html = formats.find(std::string(html_format_name)); html != formats.end()) {
        auto text = extract_html_text(html->second);
        if (!text) {
            // Kept back rather than returned, since RTF may still give a text. An RTF failure
            // takes precedence over it; RTF without text lets it through.
            remembered = std::move(text.error());
        } else if (*text) {
            return std::move(**text);
        }
    }
    if (auto rtf = formats.find(std::string(rtf_format_name)); rtf != formats.end()) {
        auto text = extract_rtf_text(rtf->second);
        if (!text) return std::unexpected(std::move(text.error()));
        if (*text) return std::move(**text);
    }
    if (remembered) return std::unexpected(std::move(*remembered));
    return fail(std::string(nothing_error), ErrorKind::invalid_input);
}

}  // namespace quorvel
