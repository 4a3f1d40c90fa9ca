/*
 * Wraps markup in an "HTML Format" block and takes it out again. Building computes the byte
 * offsets first, then prints them into a fixed-size header placed before the document. Reading
 * parses the header lines and then tries three sources in turn: the fragment offsets, the
 * whole-document offsets, and the fragment comments in the text. Offsets count bytes from the
 * start of the block, header included.
 */
#include "platform/linux/x11/html_format.hpp"

#include <charconv>
#include <cstdio>
#include <optional>

namespace quorvel::x11 {
namespace {

constexpr std::string_view kStartComment = "<!--StartFragment-->";
constexpr std::string_view kEndComment = "<!--EndFragment-->";
constexpr std::string_view kBefore = "<html>\r\n<body>\r\n<!--StartFragment-->";
constexpr std::string_view kAfter = "<!--EndFragment-->\r\n</body>\r\n</html>";

// Negative numbers are kept here as parsed; range_of refuses them later.
struct Header {
    bool present = false;  // a Version line or an offset line was found
    std::optional<long long> start_html, end_html, start_fragment, end_fragment;
};

// Reads "Name:value" lines from the start of the block until the first line that is not one (the
// markup). Offsets that are missing or not integers stay empty.
Header read_header(std::string_view block) {
    Header header;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (line.empty() || line[0] == '<' || colon == std::string_view::npos || colon == 0) break;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        long long number = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        std::optional<long long> parsed;
        // The whole value must be an integer: "0000000105" gives 105, while "12x" and " 12" give
        // nothing.
        if (ec == std::errc{} && ptr == value.data() + value.size()) parsed = number;
        header.present = header.present || name == "Version" || name == "StartHTML" || name == "EndHTML" ||
                         name == "StartFragment" || name == "EndFragment";
        // A repeated name overwrites the earlier value, even when the later one did not parse.
        if (name == "StartHTML") header.start_html = parsed;
        if (name == "EndHTML") header.end_html = parsed;
        if (name == "StartFragment") header.start_fragment = parsed;
        if (name == "EndFragment") header.end_fragment = parsed;
        // Skipping the whole run of CR and LF accepts either line ending, and blank lines between
        // header lines.
        pos = end;
        while (pos < block.size() && (block[pos] == '\r' || block[pos] == '\n')) ++pos;
    }
    return header;
}

// Gives the range from start up to, not including, end, if it lies inside the block. The sign and
// order checks come first, so the cast of end never sees a negative number. Equal offsets are
// valid and give an empty view.
std::optional<std::string_view> range_of(std::string_view block, std::optional<long long> start,
                                         std::optional<long long> end) {
    if (!start || !end || *start < 0 || *end < *start ||
        static_cast<unsigned long long>(*end) > block.size()) {
        return std::nullopt;
    }
    return block.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(*end - *start));
}

}  // namespace

std::string build_html_format(std::string_view markup) {
    // Ten digits per offset keep the header's length fixed, so the offsets can be written at once.
    constexpr std::size_t kHeaderSize = 105;
    // For the 8 bytes of "<b>x</b>" the fragment runs from 105 + 36 = 141 to 149, and the block
    // ends at 149 + 36 = 185.
    const std::size_t start_fragment = kHeaderSize + kBefore.size();
    const std::size_t end_fragment = start_fragment + markup.size();
    const std::size_t end_html = end_fragment + kAfter.size();
    char header[kHeaderSize + 1];
    std::snprintf(
        header, sizeof header,
        "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n",
        kHeaderSize, end_html, start_fragment, end_fragment);
    std::string block;
    block.reserve(end_html);
    block.append(header, kHeaderSize);
    block.append(kBefore).append(markup).append(kAfter);
    return block;
}

X11Result<std::string> html_from_html_format(ByteView bytes) {
    std::string_view block{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    while (!block.empty() && block.back() == '\0') block.remove_suffix(1);
    Header header = read_header(block);
    if (!header.present) {
        return x11_fail(X11ErrorCode::invalid_format, "HTML Format block has no header");
    }
    if (auto fragment = range_of(block, header.start_fragment, header.end_fragment))
        return std::string(*fragment);
    if (auto whole = range_of(block, header.start_html, header.end_html)) return std::string(*whole);
    // The first start comment pairs with the last end comment, so markup that contains such
    // comments itself is not cut short. An end comment that lies before the start comment's end is
    // refused.
    std::size_t start = block.find(kStartComment);
    std::size_t end = block.rfind(kEndComment);
    if (start != std::string_view::npos && end != std::string_view::npos &&
        end >= start + kStartComment.size()) {
        start += kStartComment.size();
        return std::string(block.substr(start, end - start));
    }
    return x11_fail(X11ErrorCode::invalid_format, "HTML Format block has no usable offsets");
}

}  // namespace quorvel::x11
