/*
 * Checks the media type rule against a table, and the header and query lookups on a request filled
 * in by hand, with no server involved.
 */
#include "request.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

// The accepted rows vary case, spacing, quotes and an unrelated parameter. The refused ones
// include near misses such as "application/jsonx", a foreign charset and a charset without a
// value.
TEST(RequestTest, TakesOnlyJsonAsTheBodysMediaType) {
    struct Case {
        const char* type;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON; charset=UTF-8", true},
        {"application/json;charset=utf-8", true},
        {"application/json ; charset=\"UTF-8\"", true},
        {"application/json; q=1", true},
        {"", false},
        {"text/plain", false},
        {"application/jsonx", false},
        {"application/json-patch+json", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=x", false},
        {"Multipart/Mixed; boundary=x", false},
        {"application/json; charset=iso-8859-1", false},
        {"application/json; charset", false},
        {"json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.type), c.json) << c.type;
}

TEST(RequestTest, FindsHeadersWithoutCaseAndDecodesTheQuery) {
    Request request;
    // Two cookie headers in different case must count as one name and keep their order.
    request.headers = {{"content-type", "application/json"}, {"Cookie", "a=1"}, {"COOKIE", "b=2"}};
    request.query = "to=ann%40example.com&flag&x=a+b%2&to=second";
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.get_header_value_count("cookie"), 2u);
    EXPECT_EQ(request.get_header_value("Cookie", 1), "b=2");
    // An index past the last match gives an empty string, not an error.
    EXPECT_EQ(request.get_header_value("Cookie", 2), "");
    EXPECT_EQ(request.get_header_value("Origin"), "");

    EXPECT_TRUE(request.has_param("to"));
    EXPECT_EQ(request.get_param_value("to"), "ann@example.com");  // the first of two
    // A name without "=" is present though its value is empty, which only has_param can show.
    EXPECT_TRUE(request.has_param("flag"));
    EXPECT_EQ(request.get_param_value("flag"), "");
    EXPECT_EQ(request.get_param_value("x"), "a b%2");  // a broken escape stays as it was
    // Names must match whole: "t" is not found in "to".
    EXPECT_FALSE(request.has_param("t"));
}

}  // namespace
}  // namespace quorvel::sync
