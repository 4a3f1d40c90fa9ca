/*
 * Checks how Tesseract data codes, data folders, requested tags and POSIX locale names turn into
 * BCP 47 tags and display names. Most tests run literal tables through one function and print the
 * failing input. The folder test works on real files in a temporary directory, and the environment
 * test passes a map in place of the process environment. Only the display name test changes
 * process-wide state, ICU's default locale, so it puts the old one back.
 */
#include "platform/linux/tessdata_languages.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <fstream>
#include <map>

#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop {
namespace {

TEST(TessdataLanguagesTest, DataFilesAreNamedByTheirBcp47Tags) {
    struct Case {
        std::string_view code;
        std::optional<std::string> tag;
    };
    // In "chi_sim_vert" the first suffix becomes the script and the second goes behind "x", giving
    // "zh-Hans-x-vert". "enm" and "frk" keep three letters because they have no two-letter code.
    const Case cases[] = {
        {"eng", "en"},
        {"chi_sim", "zh-Hans"},
        {"chi_tra", "zh-Hant"},
        {"chi_sim_vert", "zh-Hans-x-vert"},
        {"jpn_vert", "ja-x-vert"},
        {"srp_latn", "sr-Latn"},
        {"uzb_cyrl", "uz-Cyrl"},
        {"deu_frak", "de-Latf"},
        {"spa_old", "es-x-old"},
        {"fra", "fr"},
        {"enm", "enm"},
        {"frk", "frk"},
        {"osd", std::nullopt},
        {"equ", std::nullopt},
        {"Latin", std::nullopt},
        {"", std::nullopt},
        {"a", std::nullopt},
        {"engl", std::nullopt},
        {"eng_", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tessdata_tag(c.code), c.tag) << c.code;
}

TEST(TessdataLanguagesTest, TheInstalledLanguagesAreTheDataFilesOfTheFolder) {
    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-tessdata-" + new_uuid_v4());
    std::filesystem::create_directories(folder / "script");
    // "tgl" and "fil" both canonicalise to "fil"; "fil.traineddata" sorts first, so the other is
    // dropped. ".traineddata" leaves an empty code, and the file under "script" is not directly in
    // the folder.
    for (const char* name : {"eng.traineddata", "chi_sim.traineddata", "osd.traineddata", "tgl.traineddata",
                             "fil.traineddata", "notes.txt", ".traineddata", "script/Latin.traineddata"})
        std::ofstream(folder / name) << "data";
    std::filesystem::create_directories(folder / "deu.traineddata");  // a folder, not a file
    EXPECT_EQ(installed_tessdata(folder),
              (std::vector<TessdataLanguage>{{"chi_sim", "zh-Hans"}, {"eng", "en"}, {"fil", "fil"}}));
    // The removal is also the setup for the next check, which scans a path that no longer exists.
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(installed_tessdata(folder).empty());
}

TEST(TessdataLanguagesTest, ATagAsksForTheInstalledLanguageOfItsLanguageAndScript) {
    const std::vector<TessdataLanguage> installed = {{"chi_sim", "zh-Hans"},
                                                     {"eng", "en"},
                                                     {"srp_latn", "sr-Latn"},
                                                     {"srp", "sr"},
                                                     {"jpn_vert", "ja-x-vert"}};
    struct Case {
        std::string_view tag;
        std::optional<std::size_t> found;
    };
    // The expected values are indexes into `installed`. "sr" finds its exact tag at 3 although
    // "sr-Latn" stands before it, while "sr-Latn-RS" has no exact match and reaches 2 by language
    // and script. Plain "ja" must not get the vertical data, which only its full tag selects.
    const Case cases[] = {
        {"en", 1},
        {"EN-us", 1},
        {"en-GB", 1},
        {"zh", 0},
        {"zh-CN", 0},
        {"zh-Hans-CN", 0},
        {"zh-TW", std::nullopt},
        {"zh-Hant", std::nullopt},
        {"sr", 3},
        {"sr-Latn-RS", 2},
        {"ja", std::nullopt},
        {"ja-x-vert", 4},
        {"de", std::nullopt},
        {"x-vert", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(matching_language(c.tag, installed), c.found) << c.tag;

    for (std::string_view good : {"en", "zh-Hans-CN", "sr-Latn", "de-CH-1996"})
        EXPECT_TRUE(is_language_tag(good)) << good;
    for (std::string_view bad : {"", "en_US", "en--US", "123", "zh-Hans-", "中文"})
        EXPECT_FALSE(is_language_tag(bad)) << bad;
}

TEST(TessdataLanguagesTest, TheUsersLanguagesComeFromTheLocaleEnvironment) {
    struct Case {
        std::string_view locale;
        std::optional<std::string> tag;
    };
    // The "@latin" modifier becomes a script and moves ahead of the region, while "@euro" and the
    // charset leave no trace.
    const Case cases[] = {
        {"zh_CN.UTF-8", "zh-CN"},
        {"en_US", "en-US"},
        {"sr_RS@latin", "sr-Latn-RS"},
        {"de_DE@euro", "de-DE"},
        {"pt", "pt"},
        {"C", std::nullopt},
        {"C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt},
        {"", std::nullopt},
        {"en_US_x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(locale_language_tag(c.locale), c.tag) << c.locale;

    // The empty entry between the colons and the "C" value add nothing. "en-US" from LANG stays
    // beside "en", since only identical tags count as repeats.
    std::map<std::string, std::string> env{
        {"LANGUAGE", "zh_CN:en::de"}, {"LC_MESSAGES", "C"}, {"LANG", "en_US.UTF-8"}};
    // Captures `env` by reference, so the later reassignment and clearing reach the same reader.
    auto read = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(user_language_tags(read), (std::vector<std::string>{"zh-CN", "en", "de", "en-US"}));
    env = {{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "ja_JP.UTF-8"}};
    EXPECT_EQ(user_language_tags(read), (std::vector<std::string>{"ja-JP"}));
    env.clear();
    EXPECT_TRUE(user_language_tags(read).empty());
}

TEST(TessdataLanguagesTest, NamesAreInTheUsersLocale) {
    // A copy taken before the first change; the checks below are EXPECT, so a failed one still
    // reaches the restoring call.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("zh"), status);
    EXPECT_EQ(language_display_name("zh-Hans"), "中文（简体）");
    EXPECT_EQ(language_display_name("en"), "英语");
    icu::Locale::setDefault(icu::Locale("en"), status);
    EXPECT_EQ(language_display_name("zh-Hans"), "Chinese (Simplified)");
    EXPECT_EQ(language_display_name("frk"), "frk");  // ICU has no name: the tag
    icu::Locale::setDefault(before, status);
}

}  // namespace
}  // namespace quorvel::linux_desktop
