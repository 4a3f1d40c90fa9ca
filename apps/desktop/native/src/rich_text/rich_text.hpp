#pragma once
// The plain text of a clipboard change that carries only rich formats ("HTML Format", "Rich Text
// Format"), for the text of its history item.
#include <string>

#include "quorvel/model/item.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

inline constexpr std::string_view html_format_name = "HTML Format";
inline constexpr std::string_view rtf_format_name = "Rich Text Format";

// The HTML's text, else the RTF's. A text has at most 1 MiB of UTF-8, no White_Space at its end and
// a visible character. Failures (ErrorKind::invalid_input) carry the text shown as the capture's
// last error: the RTF's failure when RTF was tried and failed, else the HTML's, else a text saying
// there was nothing to extract.
Result<std::string> extract_rich_text(const FormatMap& formats);

// The HTML steps alone: none when the fragment renders to white space only.
Result<std::optional<std::string>> extract_html_text(ByteView html_format);

}  // namespace quorvel
