// Opening links on a real desktop: the page's "open_web_link" reaches the session's default browser
// for http and https, found through the session's own XDG folders, as one argument holding the
// link's serialization, with nothing of it read by a shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/testing/desktop_session.hpp"
#include "platform/linux/testing/in_process_program.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class LinkSessionTest : public DesktopSessionTest {
  protected:
    // A stand-in browser, the session's default for http and https: a desktop entry in
    // $XDG_DATA_HOME/applications whose program writes each of its arguments, ended by a zero byte,
    // to browser-arguments in the home folder; mimeapps.list in $XDG_CONFIG_HOME makes it the default.
    void register_stand_in_browser() {
        const auto home = session().home();
        const auto program = home / "stand-in-browser";
        const auto written = home / "browser-arguments";
        write_file(program, "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > '" +
                                written.string() + ".tmp' && mv '" + written.string() + ".tmp' '" +
                                written.string() + "'\n");
        ::chmod(program.c_str(), 0755);
        write_file(home / ".local/share/applications/quorvel-stand-in-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + program.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        write_file(home / ".config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=quorvel-stand-in-browser.desktop\n"
                   "x-scheme-handler/https=quorvel-stand-in-browser.desktop\n");
    }

    std::filesystem::path arguments_file() { return session().home() / "browser-arguments"; }

    std::vector<std::string> browser_arguments() {
        std::ifstream in(arguments_file(), std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
        return arguments;
    }

    static std::string open_call(const std::string& url) {
        return "return await __QUORVEL_IPC__.invoke('open_web_link', " + nlohmann::json{{"url", url}}.dump() +
               ");";
    }
};

TEST_F(LinkSessionTest, TheBrowserGetsTheSerializedLinkAsOneArgument) {
    register_stand_in_browser();
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_for_page());

    // A shell that read the link would run these and leave the files behind.
    const std::string marker = (session().home() / "shell-ran").string();
    const std::string sent = "  HTTPS://Example.COM/a b/'q';$(x)/\"d\"?s=$(touch${IFS}" + marker +
                             "-1);`touch${IFS}" + marker + "-2`&t='u v'#f g ";
    const std::string serialized = "https://example.com/a%20b/'q';$(x)/%22d%22?s=$(touch${IFS}" + marker +
                                   "-1);`touch${IFS}" + marker + "-2`&t=%27u%20v%27#f%20g";

    // The refused links launch nothing.
    EXPECT_EQ(program.page(open_call("ftp://example.com/")),
              "\"rejected: 仅支持打开 http 或 https 网页链接\"");
    EXPECT_EQ(program.page(open_call("example.com")), "\"rejected: 链接无效，请检查地址\"");
    EXPECT_EQ(program.page(open_call("https://example.com/\n")),
              "\"rejected: 链接无效，请使用完整的 http 或 https 地址\"");

    EXPECT_EQ(program.page(open_call(sent)), "null");
    ASSERT_TRUE(program.pump_until([&] { return std::filesystem::exists(arguments_file()); }, 60s))
        << "the stand-in browser was not started";
    EXPECT_EQ(browser_arguments(), std::vector<std::string>{serialized});
    EXPECT_FALSE(std::filesystem::exists(marker + "-1"));
    EXPECT_FALSE(std::filesystem::exists(marker + "-2"));
}

TEST_F(LinkSessionTest, NoBrowserForTheSchemeGivesTheBrowserText) {
    // No desktop entry anywhere handles http or https: only the session's own, empty, folders.
    const auto empty = session().home() / "no-applications";
    std::filesystem::create_directories(empty);
    setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    InProcessProgram program({"quorvel", "--background"});
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_for_page());
    EXPECT_EQ(program.page(open_call("https://example.com/")),
              "\"rejected: 无法打开默认浏览器，请检查系统的浏览器关联\"");
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
