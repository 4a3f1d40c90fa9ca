#pragma once
// Stored clipboard formats (the names items carry on every platform) ↔ the X11 targets that carry
// them. Pure functions, so the mapping is the same wherever it is used and testable without X.
//
// Which target wins when several carry one format (the first offered one of each list):
//   CF_UNICODETEXT    UTF8_STRING, text/plain;charset=utf-8, text/plain
//                     (UTF8_STRING is the one every toolkit offers and the only one whose encoding
//                     is fixed by its name; bare text/plain is taken as UTF-8, as toolkits write it)
//   "HTML Format"     text/html
//   "Rich Text Format" text/rtf, application/rtf (text/rtf is what office suites offer first)
//   "PNG"             image/png
//   CF_DIBV5, CF_DIB  image/bmp
//   "application/x-quorvel-event"  itself
//   "ExcludeClipboardContentFromMonitorProcessing"  x-kde-passwordManagerHint, when it says "secret"
// MIME names are matched without regard to ASCII case, as MIME defines them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

namespace format_name {
inline constexpr std::string_view unicode_text = "CF_UNICODETEXT";
inline constexpr std::string_view dib = "CF_DIB";
inline constexpr std::string_view dib_v5 = "CF_DIBV5";
inline constexpr std::string_view html = "HTML Format";
inline constexpr std::string_view rtf = "Rich Text Format";
inline constexpr std::string_view png = "PNG";
inline constexpr std::string_view event = "application/x-quorvel-event";
inline constexpr std::string_view exclude = "ExcludeClipboardContentFromMonitorProcessing";
}  // namespace format_name

namespace target_name {
inline constexpr std::string_view utf8_string = "UTF8_STRING";
inline constexpr std::string_view text_utf8 = "text/plain;charset=utf-8";
inline constexpr std::string_view text_plain = "text/plain";
inline constexpr std::string_view html = "text/html";
inline constexpr std::string_view rtf = "text/rtf";
inline constexpr std::string_view rtf_application = "application/rtf";
inline constexpr std::string_view png = "image/png";
inline constexpr std::string_view bmp = "image/bmp";
inline constexpr std::string_view event = "application/x-quorvel-event";
inline constexpr std::string_view password_hint = "x-kde-passwordManagerHint";
}  // namespace target_name

// Enough to read a password-manager hint ("secret", sometimes with a trailing zero or newline).
inline constexpr std::size_t kPasswordHintCap = 64;

// The targets that carry `format`, best first; empty for a format X11 has no target for.
std::vector<std::string_view> targets_for_format(std::string_view format);

// The best target for `format` among those an owner offers, spelled as the owner offers it.
std::optional<std::string> pick_target(std::string_view format, const std::vector<std::string>& offered);

// The stored formats that the offered targets can give. The exclusion format is listed when the
// password hint is offered; whether it really applies depends on the hint's value
// (hint_marks_secret), and a hint that cannot be read should be taken as a secret.
std::vector<std::string_view> formats_offered(const std::vector<std::string>& offered);

// True when a password-manager hint's value asks monitors to leave the content alone.
bool hint_marks_secret(ByteView hint);

// The byte cap to give the X conversion of `format`'s target so that a result within
// `format_cap` is never cut off (text grows or shrinks when it changes encoding, a BMP file has a
// header more). format_from_target checks the converted result against `format_cap` itself.
std::size_t target_cap(std::string_view format, std::size_t format_cap);

// A target's bytes converted to the stored format. A result over `format_cap` is too_large.
X11Result<Bytes> format_from_target(std::string_view format, std::string_view target, ByteView data,
                                    std::size_t format_cap);

// What to offer for a write of stored formats, target by target. The text block must be valid;
// an "HTML Format" or bitmap that cannot be converted is left out, so a damaged rich format never
// keeps the text from being written. Formats without a target are left out too.
X11Result<std::vector<TargetData>> targets_from_formats(
    const std::vector<std::pair<std::string_view, ByteView>>& formats);

}  // namespace quorvel::x11
