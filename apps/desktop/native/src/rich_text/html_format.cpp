/*
 * Picks the copied part out of a clipboard HTML block and returns it as a view into the caller's
 * bytes, which must outlive it. html_fragment() tries its sources in a fixed order, and
 * header_range() accepts a pair of offsets only if both parse and fit the document.
 */
#include "rich_text/html_format.hpp"

#include <unicode/utf8.h>

#include "quorvel/support/unicode.hpp"

namespace quorvel {
namespace {

bool is_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // 5 still fits, while for 6 the bound drops to 1844674407370955160 and the number is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ByteView> header_range(ByteView document, std::string_view start_key,
                                     std::string_view end_key) {
    auto start = find_html_header_value(document, start_key);
    auto end = find_html_header_value(document, end_key);
    // An empty or reversed range is refused too, so the caller falls through to its next choice.
    if (!start || !end || *start >= *end || *end > document.size()) return std::nullopt;
    return document.subspan(*start, *end - *start);
}

}  // namespace

std::optional<std::uint64_t> find_html_header_value(ByteView bytes, std::string_view key) {
    std::string_view head = as_text(bytes.first(std::min(bytes.size(), html_header_search_bytes)));
    while (true) {
        auto newline = head.find('\n');
        auto line = head.substr(0, newline);
        if (line.starts_with(key)) {
            auto rest = line.substr(key.size());
            if (is_utf8(rest))
                if (auto value = parse_decimal(trim_white_space(rest))) return value;
        }
        // Tested after the line was examined, so a last line without a newline still counts.
        if (newline == std::string_view::npos) return std::nullopt;
        head.remove_prefix(newline + 1);
    }
}

ByteView html_fragment(ByteView document) {
    if (auto range = header_range(document, "StartFragment:", "EndFragment:")) return *range;
    constexpr std::string_view start_marker = "<!--StartFragment-->";
    constexpr std::string_view end_marker = "<!--EndFragment-->";
    std::string_view text = as_text(document);
    if (auto start = text.find(start_marker); start != std::string_view::npos) {
        auto begin = start + start_marker.size();
        // The search starts behind the start marker, so an end marker in front of it is not paired
        // with it.
        if (auto end = text.find(end_marker, begin); end != std::string_view::npos)
            return document.subspan(begin, end - begin);
    }
    if (auto range = header_range(document, "StartHTML:", "EndHTML:")) return *range;
    return document;
}

}  // namespace quorvel
