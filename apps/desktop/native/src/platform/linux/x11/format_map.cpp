/*
 * Translates between stored clipboard formats and X11 targets in both directions. For a read,
 * targets_for_format sets the order of preference, pick_target and formats_offered apply it to the
 * names an owner lists, and format_from_target converts the bytes that arrive. For a write,
 * targets_from_formats turns a set of stored formats into a list of targets, where targets with
 * equal bytes share one buffer. No state is kept between calls, and errors are returned as
 * X11Result values.
 */
#include "platform/linux/x11/format_map.hpp"

#include <algorithm>
#include <memory>

#include "platform/linux/x11/bitmap_file.hpp"
#include "platform/linux/x11/html_format.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace quorvel::x11 {
namespace {

// Folds only A to Z, so the locale has no influence. The sizes are compared first because
// std::equal reads as many characters from `b` as `a` has.
bool same_ascii_case_folded(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_text_target(std::string_view target) {
    return same_ascii_case_folded(target, target_name::utf8_string) ||
           same_ascii_case_folded(target, target_name::text_utf8) ||
           same_ascii_case_folded(target, target_name::text_plain);
}

// Zeros inside the data stay; input made only of zeros gives an empty result.
Bytes strip_trailing_zeros(ByteView bytes) {
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// An error passes through unchanged, and a result of exactly `cap` bytes is accepted.
X11Result<Bytes> within_cap(X11Result<Bytes> bytes, std::size_t cap) {
    if (bytes && bytes->size() > cap) return x11_fail(X11ErrorCode::too_large, "converted data over its cap");
    return bytes;
}

std::shared_ptr<const Bytes> share(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace

// The order of each list is the preference that pick_target follows. The views point at constants,
// so they stay valid after the call.
std::vector<std::string_view> targets_for_format(std::string_view format) {
    if (format == format_name::unicode_text) {
        return {target_name::utf8_string, target_name::text_utf8, target_name::text_plain};
    }
    if (format == format_name::html) return {target_name::html};
    if (format == format_name::rtf) return {target_name::rtf, target_name::rtf_application};
    if (format == format_name::png) return {target_name::png};
    if (format == format_name::dib_v5 || format == format_name::dib) return {target_name::bmp};
    if (format == format_name::event) return {target_name::event};
    if (format == format_name::exclude) return {target_name::password_hint};
    return {};
}

std::optional<std::string> pick_target(std::string_view format, const std::vector<std::string>& offered) {
    // Preferences are the outer loop so that the owner's order doesn't decide: {"application/rtf",
    // "text/rtf"} still gives "text/rtf".
    for (std::string_view wanted : targets_for_format(format)) {
        for (const std::string& target : offered) {
            if (same_ascii_case_folded(target, wanted)) return target;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> formats_offered(const std::vector<std::string>& offered) {
    // The result follows this order. One offered image/bmp yields both CF_DIBV5 and CF_DIB, since
    // both map to it.
    static constexpr std::string_view kAll[] = {
        format_name::unicode_text, format_name::html, format_name::rtf,   format_name::png,
        format_name::dib_v5,       format_name::dib,  format_name::event, format_name::exclude};
    std::vector<std::string_view> formats;
    for (std::string_view format : kAll) {
        if (pick_target(format, offered)) formats.push_back(format);
    }
    return formats;
}

bool hint_marks_secret(ByteView hint) {
    std::string_view value = as_text_view(hint);
    // Strips any run of trailing zeros and line ends, in any mix; leading characters are kept and
    // make the comparison fail.
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n' || value.back() == '\r')) {
        value.remove_suffix(1);
    }
    return value == "secret";
}

// Sums that would overflow stop at SIZE_MAX, since a wrapped cap would be small and cut data off.
// For text, a cap of 2002 bytes is 1001 units and gives 3003.
std::size_t target_cap(std::string_view format, std::size_t format_cap) {
    auto saturating_add = [](std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; };
    if (format == format_name::unicode_text) {
        // A UTF-16 unit is at most three UTF-8 bytes.
        return format_cap / 2 > SIZE_MAX / 3 ? SIZE_MAX : format_cap / 2 * 3;
    }
    if (format == format_name::html) {
        // Markup may come as UTF-16, which can be twice its UTF-8.
        return format_cap > SIZE_MAX / 2 ? SIZE_MAX : format_cap * 2;
    }
    // The 14 bytes are the file header that a BMP file has before the DIB.
    if (format == format_name::dib || format == format_name::dib_v5) return saturating_add(format_cap, 14);
    return format_cap;
}

X11Result<Bytes> format_from_target(std::string_view format, std::string_view target, ByteView data,
                                    std::size_t format_cap) {
    if (format == format_name::unicode_text && is_text_target(target)) {
        return within_cap(utf8_to_text_block(data), format_cap);
    }
    if (format == format_name::html && same_ascii_case_folded(target, target_name::html)) {
        auto markup = markup_to_utf8(data);
        if (!markup) return std::unexpected(markup.error());
        // The cap is checked on the finished block, so whatever is added around the markup counts
        // too.
        std::string block = build_html_format(*markup);
        return within_cap(Bytes(block.begin(), block.end()), format_cap);
    }
    if ((format == format_name::dib || format == format_name::dib_v5) &&
        same_ascii_case_folded(target, target_name::bmp)) {
        return within_cap(bmp_file_to_dib(data), format_cap);
    }
    // Formats stored byte for byte end up here. Text, HTML and bitmaps with a matching target have
    // already returned, so their bytes can't skip conversion; with another target they match
    // nothing here either and fail as invalid_argument, as an unknown format does with its empty
    // list.
    for (std::string_view carrier : targets_for_format(format)) {
        if (same_ascii_case_folded(target, carrier))
            return within_cap(Bytes(data.begin(), data.end()), format_cap);
    }
    return x11_fail(X11ErrorCode::invalid_argument, "target does not carry this format");
}

X11Result<std::vector<TargetData>> targets_from_formats(
    const std::vector<std::pair<std::string_view, ByteView>>& formats) {
    std::vector<TargetData> out;
    auto add = [&](std::string_view target, std::shared_ptr<const Bytes> data) {
        out.push_back(TargetData{std::string(target), std::move(data)});
    };
    // With duplicate formats the first entry wins. The returned view borrows the caller's bytes,
    // so each branch below builds a buffer of its own for the output.
    auto find = [&](std::string_view name) -> std::optional<ByteView> {
        for (const auto& [format, data] : formats) {
            if (format == name) return data;
        }
        return std::nullopt;
    };
    // The order of these blocks, not that of `formats`, sets the order of the output. Text that
    // fails to convert ends the call with its error.
    if (auto block = find(format_name::unicode_text)) {
        auto text = text_block_to_utf8(*block);
        if (!text) return std::unexpected(text.error());
        auto shared = share(Bytes(text->begin(), text->end()));
        add(target_name::utf8_string, shared);
        add(target_name::text_utf8, shared);
        add(target_name::text_plain, shared);
    }
    if (auto block = find(format_name::html)) {
        if (auto markup = html_from_html_format(*block))
            add(target_name::html, share(Bytes(markup->begin(), markup->end())));
    }
    if (auto rtf = find(format_name::rtf)) {
        // Stored RTF may end in zero bytes, which are not part of the document and are dropped for
        // X11 readers.
        auto shared = share(strip_trailing_zeros(*rtf));
        add(target_name::rtf, shared);
        add(target_name::rtf_application, shared);
    }
    if (auto png = find(format_name::png)) add(target_name::png, share(Bytes(png->begin(), png->end())));
    // The plain bitmap (composited over white) opens in more readers than the one with alpha.
    auto dib = find(format_name::dib);
    // CF_DIBV5 is used only when CF_DIB is absent, so at most one image/bmp is added.
    if (!dib) dib = find(format_name::dib_v5);
    if (dib) {
        if (auto file = dib_to_bmp_file(*dib)) add(target_name::bmp, share(std::move(*file)));
    }
    if (auto event = find(format_name::event))
        add(target_name::event, share(Bytes(event->begin(), event->end())));
    // Presence alone counts and the stored bytes are not read. The value written is one that
    // hint_marks_secret accepts.
    if (find(format_name::exclude))
        add(target_name::password_hint, share(Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    return out;
}

}  // namespace quorvel::x11
