#pragma once
// The recognition languages of Tesseract on this system: its traineddata files as BCP 47 tags
// with their ICU display names, the user's languages from the locale environment, and which
// installed language serves a tag. Tesseract names its data files by ISO 639-2/3 codes with a few
// suffixes ("eng", "chi_sim", "srp_latn", "jpn_vert"); the program speaks BCP 47 ("en", "zh-Hans").
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/error.hpp"

namespace quorvel::linux_desktop {

struct TessdataLanguage {
    std::string code;  // the file name without ".traineddata", as Tesseract loads it
    std::string tag;   // BCP 47
    friend bool operator==(const TessdataLanguage&, const TessdataLanguage&) = default;
};

// The tag of a traineddata code: the language canonicalised by ICU ("eng" → "en", "chi" → "zh"),
// the suffixes "sim", "tra", "latn", "cyrl", "frak" as scripts (Hans, Hant, Latn, Cyrl, Latf) and
// any other suffix as a private-use subtag ("jpn_vert" → "ja-x-vert"). Nothing for data that is no
// language ("osd", orientation and script detection; "equ", equations) or a code that makes no tag.
std::optional<std::string> tessdata_tag(std::string_view code);

// The languages whose "<code>.traineddata" lies directly in `folder`, ordered by file name; a
// second file with the same tag is left out. An unreadable or missing folder gives no languages.
std::vector<TessdataLanguage> installed_tessdata(const std::filesystem::path& folder);

// Whether ICU reads the whole text as one BCP 47 language tag.
bool is_language_tag(std::string_view tag);

// The installed language for `tag`: one with the same tag (letter case aside), else, for a tag
// without a private-use part, the first whose language and script are those of `tag` once both
// are completed with their likely subtags ("en-GB" → "en", "zh-CN" and "zh" → "zh-Hans",
// "zh-TW" → "zh-Hant"). The region plays no part.
std::optional<std::size_t> matching_language(std::string_view tag,
                                             const std::vector<TessdataLanguage>& installed);

// A POSIX locale name ("zh_CN.UTF-8", "sr_RS@latin") as a BCP 47 tag; nothing for "C", "POSIX" and
// names that make no tag.
std::optional<std::string> locale_language_tag(std::string_view locale);

// The user's languages in order of preference: each entry of LANGUAGE (a colon-separated list),
// then LC_ALL, LC_MESSAGES and LANG; each tag once.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> user_language_tags(const EnvironmentReader& environment);

// The tag's name for display in the user's locale (ICU's default locale), e.g. "Chinese
// (Simplified)" or "中文（简体）".
std::string language_display_name(std::string_view tag);

}  // namespace quorvel::linux_desktop
