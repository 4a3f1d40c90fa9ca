// The URL record our parser gives, and what a browser does with bytes that are not UTF-8. The
// serializations of many more inputs are compared with Node's in url_differential_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "links/url.hpp"

namespace quorvel::links {
namespace {

// Compares the record field by field and not as serialized text, so a value in the wrong component
// cannot hide behind a matching string.
TEST(UrlTest, ComponentsOfTheRecord) {
    // Fields that a case leaves out keep their defaults, so it also states which components must
    // be absent.
    struct Case {
        const char* input;
        Url url;
    };
    // The first case covers several rules at once: scheme and host become lower case, "%41" stays
    // escaped, and "/a/./b/../c" shrinks to "a" and "c". Others tell an empty component from a
    // missing one, as the "?" at the end of the ws URL does.
    const std::vector<Case> cases{
        {"HTTPS://u%41:p@EXAMPLE.com:8443/a/./b/../c?q=1#f",
         {.scheme = "https",
          .username = "u%41",
          .password = "p",
          .host = UrlHost{HostKind::domain, "example.com"},
          .port = 8443,
          .path = {"a", "c"},
          .query = "q=1",
          .fragment = "f"}},
        {"http://example.com:80",
         {.scheme = "http", .host = UrlHost{HostKind::domain, "example.com"}, .path = {""}}},
        {"http://0x7f.1/", {.scheme = "http", .host = UrlHost{HostKind::ipv4, "127.0.0.1"}, .path = {""}}},
        {"ws://[0:0::1]:80?",
         {.scheme = "ws", .host = UrlHost{HostKind::ipv6, "[::1]"}, .path = {""}, .query = ""}},
        {"foo://B%C3%BC:9/",
         {.scheme = "foo", .host = UrlHost{HostKind::opaque, "B%C3%BC"}, .port = 9, .path = {""}}},
        {"foo://", {.scheme = "foo", .host = UrlHost{HostKind::empty, ""}}},
        {"foo:/a", {.scheme = "foo", .path = {"a"}}},
        {"mailto:a@b?c#", {.scheme = "mailto", .opaque_path = "a@b", .query = "c", .fragment = ""}},
        {"file://LOCALHOST/C|/x",
         {.scheme = "file", .host = UrlHost{HostKind::empty, ""}, .path = {"C:", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_absolute_url(c.input);
        // Stops the test here, since the checks below read through the result.
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->scheme, c.url.scheme);
        EXPECT_EQ(url->username, c.url.username);
        EXPECT_EQ(url->password, c.url.password);
        EXPECT_EQ(url->host, c.url.host);
        EXPECT_EQ(url->port, c.url.port);
        EXPECT_EQ(url->path, c.url.path);
        EXPECT_EQ(url->opaque_path, c.url.opaque_path);
        EXPECT_EQ(url->query, c.url.query);
        EXPECT_EQ(url->fragment, c.url.fragment);
    }
}

// A browser reads such bytes as UTF-8 with one U+FFFD (EF BF BD) for each malformed sequence.
TEST(UrlTest, BytesThatAreNotUtf8) {
    const std::string replacement = "%EF%BF%BD";
    // A missing href means that the parser must refuse the input.
    struct Case {
        const char* id;
        std::string input;
        std::optional<std::string> href;
    };
    // The replacements are counted by malformed sequence. E4 BD is the start of a valid sequence
    // cut short and gives one, while ED may not be followed by A0, so ED A0 80 gives three.
    const std::vector<Case> cases{
        {"stray-byte", "http://x/\xff", "http://x/" + replacement},
        {"truncated-sequence", "http://x/\xe4\xbd?\xc3", "http://x/" + replacement + "?" + replacement},
        {"surrogate", "http://x/#\xed\xa0\x80", "http://x/#" + replacement + replacement + replacement},
        {"overlong-slash", "foo:\xc0\xaf", "foo:" + replacement + replacement},
        {"in-user-info", "http://\xfe@x/", "http://" + replacement + "@x/"},
        {"in-opaque-host", "foo://\x80/", "foo://" + replacement + "/"},
        // U+FFFD is no letter of any domain.
        {"in-domain", "http://a\xff.com/", std::nullopt},
        {"percent-encoded-in-domain", "http://a%FF.com/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto url = parse_absolute_url(c.input);
        // A refusal becomes an empty optional, so one comparison serves both outcomes.
        EXPECT_EQ(url ? std::optional(serialize(*url)) : std::nullopt, c.href);
    }
}

// Number forms of any length are read without overflowing.
TEST(UrlTest, LongNumbersAndLongTexts) {
    struct Case {
        const char* id;
        std::string input;
        std::optional<std::string> href;
    };
    // 10,000 digits are far more than any built-in integer holds. The zeros must leave the value
    // alone, and the nines must be refused and not wrap to a small number.
    const std::string zeros(10'000, '0');
    const std::string nines(10'000, '9');
    const std::string path(16'384, 'p');
    // Each label is "ü" and a dot, so 2,000 of them are 4,000 UTF-16 units. The result is far
    // longer than DNS allows, which shows that the length errors are let through.
    const std::string labels = [] {
        std::string s;
        for (int i = 0; i < 2'000; ++i) s += "\u00fc.";
        return s;
    }();
    // "xn--tda" is the Punycode form of "ü". With its dot it takes 8 characters, so the expected
    // host is 16,000 long.
    std::string punycode_labels;
    for (int i = 0; i < 2'000; ++i) punycode_labels += "xn--tda.";
    const std::vector<Case> cases{
        {"port-leading-zeros", "http://x:" + zeros + "80/", "http://x/"},
        {"port-of-many-nines", "http://x:" + nines + "/", std::nullopt},
        {"ipv4-leading-zeros", "http://" + zeros + "1/", "http://0.0.0.1/"},
        {"ipv4-hex-zeros", "http://0x" + zeros + "7f.1/", "http://127.0.0.1/"},
        {"ipv4-of-many-nines", "http://" + nines + "/", std::nullopt},
        {"ipv4-part-of-many-nines", "http://1." + nines + "/", std::nullopt},
        {"long-path", "https://x/" + path, "https://x/" + path},
        {"many-idna-labels", "http://" + labels + "/", "http://" + punycode_labels + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto url = parse_absolute_url(c.input);
        // Serializing the record also shows that the long path comes back whole and that the zeros
        // before port 80 are gone.
        EXPECT_EQ(url ? std::optional(serialize(*url)) : std::nullopt, c.href);
    }
}

}  // namespace
}  // namespace quorvel::links
