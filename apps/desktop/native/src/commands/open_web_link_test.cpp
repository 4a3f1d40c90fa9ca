// "open_web_link" as the page calls it: the three link rules in their order, the serialization that
// reaches the opener, and the opener's refusal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "commands/open_web_link.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::commands {
namespace {

using testing::Desktop;
using testing::error_of;
using testing::json_of;

// The fixture starts a new desktop for each test, so a list of opened links never carries over
// from one test to the next. Within a test it does carry over, and the tests count with that.
class OpenWebLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(desk.start({"quorvel", "--background"})); }
    platform::fake::FakeUrlOpener& urls() { return desk.world().urls; }
    // Building the arguments with the JSON library escapes quotes and control characters, so a
    // line feed or a zero byte in a case reaches the command as that byte instead of breaking the
    // JSON.
    platform::fake::Answer open(const std::string& url) {
        return desk.call("open_web_link", nlohmann::json{{"url", url}}.dump());
    }
    Desktop desk;
};

// `length` bytes: an https link padded with path letters.
std::string link_of_length(std::size_t length) {
    // The prefix is 20 bytes long, so a length of 16384 adds 16364 letters. A length under 20
    // would cut the prefix itself.
    std::string link = "https://example.com/";
    link.resize(length, 'a');
    return link;
}

TEST_F(OpenWebLinkTest, OpensTheSerializationOfTheLink) {
    struct Case {
        const char* id;
        std::string sent;
        std::string opened;
    };
    // The scheme and host come out in lower case while the path keeps its case. An apostrophe
    // stays as it is in a path but becomes %27 in a query. In 0x7f.1 the last number fills the
    // three remaining bytes, which gives 127.0.0.1. The longest link holds nothing to escape, so
    // it is opened exactly as sent.
    const std::vector<Case> cases{
        {"capitals-and-spaces", "  HTTPS://EXAMPLE.COM/Path ", "https://example.com/Path"},
        {"root-path-added", "http://example.com", "http://example.com/"},
        {"default-port-dropped", "https://example.com:443/a?b#c", "https://example.com/a?b#c"},
        // U+3000 and U+00A0 are white space to the trim, though not to the URL parser.
        {"unicode-white-space", "\u3000https://\u4f8b\u5b50.\u6d4b\u8bd5/\u00a0",
         "https://xn--fsqu00a.xn--0zwm56d/"},
        {"shell-characters", "https://example.com/$(touch x); 'a' \"b\"?q='c' d",
         "https://example.com/$(touch%20x);%20'a'%20%22b%22?q=%27c%27%20d"},
        {"ipv4-number", "http://0x7f.1:8080/", "http://127.0.0.1:8080/"},
        {"exactly-16384-bytes", link_of_length(max_link_bytes), link_of_length(max_link_bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The opener's list grows over the cases, so each one is measured against the count just
        // before it. The assertion on the new count also keeps back() off an empty list.
        const std::size_t before = urls().opened().size();
        EXPECT_EQ(json_of(open(c.sent)), "null");
        ASSERT_EQ(urls().opened().size(), before + 1);
        EXPECT_EQ(urls().opened().back(), c.opened);
    }
}

TEST_F(OpenWebLinkTest, RefusesByTheFirstRuleBroken) {
    struct Case {
        const char* id;
        std::string sent;
        std::string_view answer;
    };
    const std::vector<Case> cases{
        {"line-feed", "https://example.com/\n", link_text::unusable},
        {"tab-inside", "https://exa\tmple.com/", link_text::unusable},
        {"zero", std::string("https://example.com/\0", 21), link_text::unusable},
        {"delete", "https://example.com/\x7f", link_text::unusable},
        {"c1-control", "https://example.com/\u0085", link_text::unusable},
        {"last-c1-control", "https://example.com/\u009f", link_text::unusable},
        {"16385-bytes", link_of_length(max_link_bytes + 1), link_text::unusable},
        {"no-scheme", "example.com", link_text::unparsable},
        {"empty", "", link_text::unparsable},
        {"white-space-only", " \u3000 ", link_text::unparsable},
        {"no-host", "https://", link_text::unparsable},
        {"bad-port", "http://example.com:65536/", link_text::unparsable},
        {"bad-host", "http://exa mple.com/", link_text::unparsable},
        {"ftp", "ftp://x", link_text::not_web},
        {"mailto", "mailto:a@b", link_text::not_web},
        {"file", "file:///etc", link_text::not_web},
        {"javascript", "javascript:alert(1)", link_text::not_web},
        {"scheme-like-http", "http+x://example.com/", link_text::not_web},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(error_of(open(c.sent)), c.answer);
    }
    // Nothing clears the list between cases, so this one check covers them all.
    EXPECT_TRUE(urls().opened().empty());
}

TEST_F(OpenWebLinkTest, ArgumentErrorsAndTheOpenersRefusal) {
    EXPECT_EQ(
        error_of(desk.call("open_web_link", "{}")),
        "invalid args `url` for command `open_web_link`: command open_web_link missing required key url");
    EXPECT_EQ(
        error_of(desk.call("open_web_link", R"({"url":1})")),
        "invalid args `url` for command `open_web_link`: invalid type for `url`: expected a string, found an "
        "integer");

    // Only the next open fails. The same link sent again succeeds, so a refusal leaves nothing
    // behind that blocks later links.
    urls().failures().fail("open", 1);
    EXPECT_EQ(error_of(open("https://example.com/")), link_text::browser_failed);
    EXPECT_TRUE(urls().opened().empty());
    EXPECT_EQ(json_of(open("https://example.com/")), "null");
    EXPECT_EQ(urls().opened().size(), 1u);
}

}  // namespace
}  // namespace quorvel::desktop::commands
