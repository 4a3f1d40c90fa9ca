/*
 * Checks the names derived from UTF-8 and UTF-16 executable paths, covering both separators,
 * letter case, malformed text and paths without a file name.
 */
#include "images/source_name.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quorvel {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SourceName, outside the unnamed one.
void PrintTo(const SourceName& name, std::ostream* out) {
    *out << '(' << name.source << ", " << name.source_id << ')';
}

namespace {

// Full lower-casing turns "İ" into "i" plus a combining dot (bytes CC 87). The literal after \xFF
// is split because the hexadecimal escape would otherwise swallow the "b".
TEST(SourceName, FromExecutablePath) {
    struct Case {
        std::string_view path, source, source_id;
    } cases[] = {
        {"C:\\Windows\\System32\\NOTEPAD.EXE", "NOTEPAD.EXE", "notepad.exe"},
        {"C:\\Program Files\\Microsoft VS Code\\Code.exe", "Code", "code.exe"},
        {"/usr/bin/gedit", "gedit", "gedit"},
        {"/opt/app/bin/", "bin", "bin"},
        {"app.exe", "app", "app.exe"},
        {".exe", "", ".exe"},
        {"C:/Tools/ＡＢ.exe", "ＡＢ", "ａｂ.exe"},
        {"/usr/bin/İstanbul", "İstanbul", "i\xCC\x87stanbul"},
        {"/usr/bin/a\xFF"
         "b",
         "a\uFFFDb", "a\uFFFDb"},
        // No file name: nothing to show, unlike a process whose path cannot be read.
        {"", "", ""},
        {"/", "", ""},
        {"C:\\dir\\..", "", ""},
        {"/usr/bin/.", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_of_executable_path(c.path),
                  (SourceName{std::string(c.source), std::string(c.source_id)}))
            << c.path;
}

TEST(SourceName, FromUtf16Path) {
    EXPECT_EQ(source_of_executable_path(u"C:\\Windows\\NOTEPAD.EXE"),
              (SourceName{"NOTEPAD.EXE", "notepad.exe"}));
    // The high surrogate is followed by "y", not a low surrogate, so it alone becomes U+FFFD and
    // the "y" survives.
    EXPECT_EQ(source_of_executable_path(std::u16string_view(u"C:\\x\xD800y.exe")),
              (SourceName{"x\uFFFDy", "x\uFFFDy.exe"}));
    EXPECT_EQ(unknown_source(), (SourceName{"未知应用", ""}));
}

}  // namespace
}  // namespace quorvel
