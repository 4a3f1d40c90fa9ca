/*
 * Follows JSON from text to values and back: what parse accepts and which number form it picks,
 * how integers are narrowed to a requested width, how Fields checks an object against a Shape, and
 * which escapes the writers emit. Table rows carry an id that is printed when an expectation
 * fails, so the row at fault can be told apart. Several error texts are compared whole, so
 * rewording a message in the reader means changing it here too.
 */
#include <gtest/gtest.h>

#include "error_printer.hpp"
#include "json/write.hpp"
#include "quorvel/json/read.hpp"
#include "quorvel/json/text.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::json {
namespace {

// The zero-byte row passes its length, 6, explicitly: a view made from the bare literal would end
// at the zero byte and hold just the valid text `{}`.
TEST(JsonParse, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
    struct Case {
        std::string_view id, text;
        bool ok;
    } cases[] = {
        {"plain", R"({"a":1})", true},
        {"leading-and-trailing-ws", " \t\r\n{\"a\":1} \n\t\r", true},
        {"trailing-garbage", R"({"a":1}x)", false},
        {"two-values", R"({} {})", false},
        {"empty", "", false},
        {"comment", "{} // no", false},
        {"form-feed-after", "{}\f", false},
        {"invalid-utf8-in-string", "\"\xff\"", false},
        {"unterminated", R"({"a":)", false},
        {"zero-byte-then-garbage", std::string_view("{}\0xyz", 6), false},
        {"byte-order-mark", "\xEF\xBB\xBF{}", false},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        EXPECT_EQ(value.has_value(), c.ok) << c.id;
        if (!value) {
            EXPECT_EQ(value.error().kind, ErrorKind::invalid_input) << c.id;
        }
    }
}

// The tree keeps what the text said. Both `k` members stay, in order, and 1.0 and 1e2 stay
// floating-point although their values are whole. Small non-negative numbers are held as int64;
// 18446744073709551615 lies above INT64_MAX and so needs uint64.
TEST(JsonParse, KeepsRepeatedKeysAndNumberForms) {
    auto v = parse(R"({"k":1,"k":-2,"f":1.0,"e":1e2,"big":18446744073709551615})");
    ASSERT_TRUE(v);
    const auto& obj = *v->object();
    ASSERT_EQ(obj.size(), 5u);
    EXPECT_EQ(std::get<std::int64_t>(obj[0].value.data), 1);
    EXPECT_EQ(std::get<std::int64_t>(obj[1].value.data), -2);
    EXPECT_TRUE(std::holds_alternative<double>(obj[2].value.data));
    EXPECT_TRUE(std::holds_alternative<double>(obj[3].value.data));
    EXPECT_EQ(std::get<std::uint64_t>(obj[4].value.data), UINT64_MAX);
}

// Exactly max_depth nested arrays still parse; the refusal starts with the opening bracket that
// comes while max_depth containers are already open.
TEST(JsonParse, RefusesDeepNestingInsteadOfExhaustingTheStack) {
    std::string deep(100000, '[');
    EXPECT_FALSE(parse(deep));
    std::string ok = std::string(max_depth, '[') + std::string(max_depth, ']');
    EXPECT_TRUE(parse(ok));
}

// The form of a number decides before its value does: 1.0 and 1e3 are whole but refused as
// integers. An integer beyond 64 bits, such as 18446744073709551616, still parses, but as floating
// point, so all three reads refuse it.
TEST(JsonRead, IntegerRanges) {
    struct Case {
        std::string_view id, text;
        bool ok_u32, ok_u64, ok_i64;
    } cases[] = {
        {"zero", "0", true, true, true},
        {"u32-max", "4294967295", true, true, true},
        {"u32-max+1", "4294967296", false, true, true},
        {"negative", "-1", false, false, true},
        {"i64-min", "-9223372036854775808", false, false, true},
        {"i64-min-1", "-9223372036854775809", false, false, false},
        {"u64-max", "18446744073709551615", false, true, false},
        {"u64-max+1", "18446744073709551616", false, false, false},
        {"fraction", "1.0", false, false, false},
        {"exponent", "1e3", false, false, false},
        {"string", "\"1\"", false, false, false},
        {"null", "null", false, false, false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.id;
        std::uint32_t u32 = 0;
        std::uint64_t u64 = 0;
        std::int64_t i64 = 0;
        EXPECT_EQ(read_value(*v, "n", u32).has_value(), c.ok_u32) << c.id;
        EXPECT_EQ(read_value(*v, "n", u64).has_value(), c.ok_u64) << c.id;
        EXPECT_EQ(read_value(*v, "n", i64).has_value(), c.ok_i64) << c.id;
    }
}

TEST(JsonRead, FieldsRefuseRepeatsAndNameTheFirstMissingMember) {
    const Fields::Shape shape{"R", {"a", "b", "c"}};
    auto missing = parse(R"({"x":[1,{"y":2}]})");
    // Fields keeps pointers into the parsed value, so `missing` has to stay alive while the
    // members are read.
    auto fields = Fields::open(*missing, shape);
    ASSERT_TRUE(fields);
    std::int64_t a = 0, b = 0, c = 0;
    EXPECT_TRUE(fields->optional("a", a));
    EXPECT_TRUE(fields->required("b", b));
    EXPECT_TRUE(fields->required("c", c));
    // `b` and `c` are both absent, yet required() succeeded for each; finish() then reports the
    // first one asked for.
    EXPECT_EQ(fields->finish().error(), (Error{"missing field `b`", ErrorKind::invalid_input}));

    auto repeated = parse(R"({"a":1,"z":1,"z":2})");
    EXPECT_EQ(Fields::open(*repeated, shape).error().message, "duplicate field `z`");

    const Fields::Shape strict{"R", {"a"}, /*strict=*/true};
    EXPECT_EQ(Fields::open(*parse(R"({"a":1,"b":2})"), strict).error().message, "unknown field `b`");
    EXPECT_FALSE(Fields::open(*parse("[1]"), shape));  // no array form unless the record allows it
}

TEST(JsonWrite, CompactWithOnlyRequiredEscapes) {
    Json v{{"t", "q\"b\\n\nt\t/中\x01\x7f"}, {"n", -5}, {"b", true}, {"z", nullptr}};
    EXPECT_EQ(dump(v), "{\"t\":\"q\\\"b\\\\n\\nt\\t/中\\u0001\x7f\",\"n\":-5,\"b\":true,\"z\":null}");
    EXPECT_EQ(dump(Json{{"s", "\xff"}}), "{\"s\":\"\xef\xbf\xbd\"}");  // never throws on bad UTF-8
}

}  // namespace
}  // namespace quorvel::json

TEST(JsonText, QuotesWithOnlyTheRequiredEscapesAndNeverFails) {
    EXPECT_EQ(quorvel::json::quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    EXPECT_EQ(quorvel::json::quote("剪贴板"), "\"剪贴板\"");
    EXPECT_EQ(quorvel::json::quote("x\xff"), "\"x\xEF\xBF\xBD\"");  // not UTF-8: U+FFFD, no failure
}
