/*
 * Maps Tesseract data file names and POSIX locale names to BCP 47 language tags and finds the
 * installed data for a wanted tag. installed_tessdata() lists a folder and converts each code with
 * tessdata_tag(); user_language_tags() derives tags from the user's environment;
 * matching_language() looks a tag up in the installed list, first by text, then by language and
 * script. ICU parses the tags, with is_language_tag() as the gate before one becomes a locale.
 * Names that yield no tag are dropped without an error.
 */
#include "platform/linux/tessdata_languages.hpp"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

namespace quorvel::linux_desktop {

namespace {

constexpr std::string_view data_suffix = ".traineddata";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keeps empty parts and returns at least one, so front() is valid even for empty text: "a__b"
// gives a, an empty part and b. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

std::optional<icu::Locale> locale_of_tag(std::string_view tag) {
    if (!is_language_tag(tag)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(
        icu::StringPiece(tag.data(), static_cast<std::int32_t>(tag.size())), status);
    if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
    return locale;
}

std::optional<std::string> tag_of(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::string tag;
    icu::StringByteSink<std::string> sink(&tag);
    locale.toLanguageTag(sink, status);
    // ICU writes "und" for a locale without a language, which counts as no tag here.
    if (U_FAILURE(status) || tag.empty() || tag == "und") return std::nullopt;
    return tag;
}

bool has_private_use(std::string_view tag) {
    const std::string lower = lower_ascii(tag);
    return lower.starts_with("x-") || lower.find("-x-") != std::string::npos;
}

// The language and script of the tag completed with its likely subtags ("zh" → zh, Hans).
std::optional<std::pair<std::string, std::string>> language_and_script(std::string_view tag) {
    auto locale = locale_of_tag(tag);
    if (!locale) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    locale->addLikelySubtags(status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::pair<std::string, std::string>{locale->getLanguage(), locale->getScript()};
}

}  // namespace

// ICU can succeed after reading only the front of a tag, so the parsed length must equal the
// whole: "de-abcdefghij" stops after 2 of 13 characters, because a subtag has at most eight. A
// result that leaves no room for its terminating zero is refused too.
bool is_language_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 255) return false;
    const std::string text(tag);
    std::array<char, ULOC_FULLNAME_CAPACITY> id{};
    std::int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    uloc_forLanguageTag(text.c_str(), id.data(), static_cast<std::int32_t>(id.size()), &parsed, &status);
    return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING &&
           parsed == static_cast<std::int32_t>(text.size());
}

std::optional<std::string> tessdata_tag(std::string_view code) {
    // Tesseract's data for orientation and script detection and for equations: not languages,
    // though both names would pass the letter check below.
    if (code == "osd" || code == "equ") return std::nullopt;
    const std::vector<std::string_view> parts = split(code, '_');
    const std::string base(parts.front());
    if (base.size() < 2 || base.size() > 3 ||
        !std::all_of(base.begin(), base.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return std::nullopt;
    // ICU shortens a three-letter code where a two-letter one exists, so deu becomes de.
    const icu::Locale language = icu::Locale::createCanonical(base.c_str());
    std::string tag = language.getLanguage();
    if (tag.empty()) return std::nullopt;
    std::string private_use;
    // Known parts become script subtags, while the rest gather behind a single -x, which must end
    // the tag: srp_latn gives sr-Latn, jpn_vert gives ja-x-vert.
    for (std::size_t n = 1; n < parts.size(); ++n) {
        const std::string_view part = parts[n];
        if (part == "sim") {
            tag += "-Hans";
        } else if (part == "tra") {
            tag += "-Hant";
        } else if (part == "latn") {
            tag += "-Latn";
        } else if (part == "cyrl") {
            tag += "-Cyrl";
        } else if (part == "frak") {
            tag += "-Latf";
        } else {
            private_use += "-" + std::string(part);
        }
    }
    if (!private_use.empty()) tag += "-x" + private_use;
    if (!is_language_tag(tag)) return std::nullopt;
    return tag;
}

// A folder that is missing or unreadable gives an empty list; an error on the way ends the walk
// with the codes found so far.
std::vector<TessdataLanguage> installed_tessdata(const std::filesystem::path& folder) {
    std::vector<std::string> codes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(data_suffix) || name.size() == data_suffix.size()) continue;
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        codes.push_back(name.substr(0, name.size() - data_suffix.size()));
    }
    // Directory order is unspecified. Sorting fixes the result and decides which code is kept when
    // two give the same tag: of de and deu, both "de", the first stays.
    std::sort(codes.begin(), codes.end());
    std::vector<TessdataLanguage> languages;
    std::set<std::string> tags;
    for (std::string& code : codes) {
        auto tag = tessdata_tag(code);
        if (!tag || !tags.insert(lower_ascii(*tag)).second) continue;
        languages.push_back({std::move(code), std::move(*tag)});
    }
    return languages;
}

// Returns an index into installed. The text is compared over the whole list first, so an exact
// entry wins over an earlier near one. The second pass ignores the region: zh-CN completes to zh
// and Hans and so finds zh-Hans.
std::optional<std::size_t> matching_language(std::string_view tag,
                                             const std::vector<TessdataLanguage>& installed) {
    const std::string wanted = lower_ascii(tag);
    for (std::size_t n = 0; n < installed.size(); ++n)
        if (lower_ascii(installed[n].tag) == wanted) return n;
    // Language and script cannot express a private-use part, so such tags match by text alone, on
    // either side: de does not pick de-x-frak.
    if (has_private_use(tag)) return std::nullopt;
    const auto wanted_parts = language_and_script(tag);
    if (!wanted_parts) return std::nullopt;
    for (std::size_t n = 0; n < installed.size(); ++n) {
        if (has_private_use(installed[n].tag)) continue;
        // An installed tag that yields no pair compares unequal, since wanted_parts holds a value
        // here.
        if (language_and_script(installed[n].tag) == wanted_parts) return n;
    }
    return std::nullopt;
}

// Turns de_DE.UTF-8 into de-DE and sr_RS@latin into sr-Latn-RS. Modifiers other than latin and
// cyrillic are ignored, and a name with more than one underscore has no result.
std::optional<std::string> locale_language_tag(std::string_view locale) {
    std::string_view name = locale.substr(0, locale.find_first_of(".@"));
    std::string_view modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) modifier = locale.substr(at + 1);
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::vector<std::string_view> parts = split(name, '_');
    if (parts.size() > 2) return std::nullopt;
    std::string tag(parts[0]);
    if (modifier == "latin") tag += "-Latn";
    if (modifier == "cyrillic") tag += "-Cyrl";
    // The region is added after the script, the order a language tag requires.
    if (parts.size() == 2) tag += "-" + std::string(parts[1]);
    auto parsed = locale_of_tag(tag);
    if (!parsed) return std::nullopt;
    return tag_of(*parsed);
}

// The order is the user's preference. Each variable that is set contributes, and a repeated tag
// keeps its first place: LANGUAGE=de:en with LANG=en_US.UTF-8 gives de, en, en-US.
std::vector<std::string> user_language_tags(const EnvironmentReader& environment) {
    std::vector<std::string> locales;
    if (auto list = environment("LANGUAGE"))
        for (std::string_view entry : split(*list, ':')) locales.emplace_back(entry);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto value = environment(name)) locales.push_back(std::move(*value));
    std::vector<std::string> tags;
    for (const std::string& locale : locales) {
        auto tag = locale_language_tag(locale);
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
    }
    return tags;
}

// The name is written in ICU's default locale; a tag that does not parse or has no name is
// returned as it is, so the caller still has something to show.
std::string language_display_name(std::string_view tag) {
    auto locale = locale_of_tag(tag);
    if (!locale) return std::string(tag);
    icu::UnicodeString name;
    locale->getDisplayName(icu::Locale::getDefault(), name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? std::string(tag) : out;
}

}  // namespace quorvel::linux_desktop
