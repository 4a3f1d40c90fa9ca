/*
 * Checks the autostart entry code from both sides: argument lists become Exec text and are parsed
 * back, and whole entry files are reduced to arguments and then to the core's value text. The
 * first test covers escaping and its reverse. The second follows one entry from arguments to file
 * text to value text, then tries files and value texts that must be refused.
 */
#include "platform/linux/autostart_entry.hpp"

#include <gtest/gtest.h>

namespace quorvel::linux_desktop {
namespace {

using Args = std::vector<std::string>;

TEST(AutostartEntry, ExecLinesFollowTheDesktopEntryRules) {
    struct Case {
        Args argv;
        const char* exec;  // as written in the file
    } cases[] = {
        {{"/usr/bin/quorvel", "--background"}, R"("/usr/bin/quorvel" "--background")"},
        {{"/opt/My Apps/quorvel"}, R"("/opt/My Apps/quorvel")"},
        {{"/opt/a\"b/$HOME/`x`/q"}, R"("/opt/a\\"b/\\$HOME/\\`x\\`/q")"},
        {{"/opt/back\\slash/q"}, R"("/opt/back\\\\slash/q")"},
        {{"/opt/100%/q"}, R"("/opt/100%%/q")"},
        {{"/opt/程序/q"}, R"("/opt/程序/q")"},
    };
    for (const auto& c : cases) {
        auto exec = exec_value_for(c.argv);
        ASSERT_TRUE(exec) << c.exec;
        EXPECT_EQ(*exec, c.exec);
        // Parsing back must give the same arguments, so an escaping mistake shows even where the
        // expected text looks plausible.
        auto back = parse_exec_value(*exec);
        ASSERT_TRUE(back) << c.exec;
        EXPECT_EQ(*back, c.argv) << c.exec;
    }
    for (const char* bad : {"/opt/new\nline", "/opt/tab\there", "/opt/bell\x07", "/opt/del\x7f"})
        EXPECT_FALSE(exec_value_for({bad})) << bad;
    // Written by hand: unquoted words, field codes, an unterminated quote.
    EXPECT_EQ(*parse_exec_value("quorvel --background %U"), (Args{"quorvel", "--background"}));
    EXPECT_FALSE(parse_exec_value(R"("/usr/bin/quorvel)"));
}

TEST(AutostartEntry, EntryFilesMapOntoTheValueText) {
    auto text = autostart_entry_text({"/usr/bin/quorvel", "--background"});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=\"/usr/bin/quorvel\" \"--background\"\n"), std::string::npos);
    auto argv = autostart_entry_arguments(*text);
    ASSERT_TRUE(argv);
    EXPECT_EQ(value_text_for(*argv), "\"/usr/bin/quorvel\" --background");

    // The appended line lands in the entry's own group and overrides an Exec line that is
    // otherwise usable.
    EXPECT_FALSE(autostart_entry_arguments(*text + "Hidden=true\n"));
    EXPECT_FALSE(autostart_entry_arguments("[Other]\nExec=x\n"));
    EXPECT_FALSE(autostart_entry_arguments("[Desktop Entry]\nName=Q\n"));
    // Reading stops counting at the next group header, so the action's Exec does not replace "q".
    EXPECT_EQ(*autostart_entry_arguments("[Desktop Entry]\nExec=q\n[Desktop Action x]\nExec=other\n"),
              Args{"q"});

    EXPECT_EQ(*arguments_of_value_text("\"/opt/My Apps/q\" --background"),
              (Args{"/opt/My Apps/q", "--background"}));
    EXPECT_EQ(*arguments_of_value_text("\"/q\""), Args{"/q"});
    for (const char* bad : {"/q --background", "\"/q", "\"\"", "\"/q\"--background", "\"/q\" ", "\"/q\"  x"})
        EXPECT_FALSE(arguments_of_value_text(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::linux_desktop
