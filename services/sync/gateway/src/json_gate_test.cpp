/*
 * Checks the JSON gate with two tables of cases: whole texts through check_json_text, and single
 * numbers straight through fits_numeric. The second table is needed because the gate also refuses
 * numbers past a double's range, which would hide the far larger limits of numeric. Many cases
 * come in pairs on both sides of a limit, so that moving it by one fails a test.
 */
#include "json_gate.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

// Arrays inside each other, the innermost empty: nested(2) is "[[]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonGateTest, LetsThroughOnlyOneUnambiguousValue) {
    // Texts with a real zero byte are built with their length, 10, because a plain literal would
    // end at that byte. For the numbers, 1e-20000 needs more decimal places than numeric has,
    // 1e400 fits numeric but not a double, and -1e-400 fits numeric and merely rounds to zero as a
    // double.
    struct Case {
        const char* id;
        std::string text;
        const char* problem;  // nullptr: accepted
    } cases[] = {
        {"object", R"({"p_action":"head","p_data":{}})", nullptr},
        {"white-space-around", " \n{\"a\":[1,2.5,true,null]}\t", nullptr},
        {"same-key-in-sibling-objects", R"([{"a":1},{"a":2}])", nullptr},
        {"deepest-allowed", nested(json_depth_limit), nullptr},
        {"escaped-non-ascii", R"({"name":"\u4e2d"})", nullptr},
        {"repeated-key", R"({"p_profile":null,"p_profile":{}})", "repeated key in a JSON object"},
        {"repeated-nested-key", R"({"a":{"b":1,"b":1}})", "repeated key in a JSON object"},
        {"too-deep", nested(json_depth_limit + 1), "JSON nested too deep"},
        {"zero-in-string", R"({"a":"x\u0000y"})", "zero character in a JSON string"},
        {"zero-in-key", R"({"a\u0000":1})", "zero character in a JSON string"},
        {"zero-byte-after-the-value", std::string("{}\0{\"a\":1}", 10), "a zero byte in the JSON text"},
        {"zero-byte-in-a-string", std::string("{\"a\":\"x\0\"}", 10), "a zero byte in the JSON text"},
        {"two-values", R"({} {})", "not a JSON text"},
        {"trailing-comma", R"({"a":1,})", "not a JSON text"},
        {"empty", "", "not a JSON text"},
        {"invalid-utf8", "{\"a\":\"\xff\"}", "not a JSON text"},
        {"lone-surrogate", R"({"a":"\ud800"})", "not a JSON text"},
        {"lone-low-surrogate", R"({"a":"\udc00"})", "not a JSON text"},
        {"surrogate-pair", R"({"a":"\ud83d\ude00"})", nullptr},
        {"byte-order-mark", "\xEF\xBB\xBF{}", "a byte-order mark before the JSON text"},
        {"byte-order-mark-in-a-string", "{\"a\":\"\xEF\xBB\xBF\"}", nullptr},
        {"underflow", R"({"p_action":"head","p_data":{"x":1e-20000}})", "JSON number out of range"},
        {"overflow", R"([1e131072])", "JSON number out of range"},
        {"huge-exponent-of-zero", R"([0e9999999999])", "JSON number out of range"},
        {"beyond-a-double", R"([1e400])", "JSON number out of range"},
        {"integer-beyond-64-bits", "[" + std::string(300, '9') + "]", nullptr},
        {"below-a-double", R"([-1e-400])", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = check_json_text(c.text);
        if (!c.problem) {
            EXPECT_TRUE(checked) << c.id << ": " << checked.error().message;
            continue;
        }
        // error() may only be read from a failed result, so this has to be an ASSERT, which ends
        // the test, and not an EXPECT.
        ASSERT_FALSE(checked) << c.id;
        EXPECT_EQ(checked.error(), (Refusal{400, "INVALID_JSON", c.problem})) << c.id;
    }
}

TEST(JsonGateTest, KnowsTheRangeOfTheDatabasesNumbers) {
    // Checked against PostgreSQL 15's jsonb: at most 16,383 digits after the decimal point
    // (exponent counted) and 131,072 before it; an exponent of a billion or more never.
    std::string digits(131'072, '9');
    // The longest fraction allowed. With "e1" behind it the scale falls to 16,382; 1.5e-16383 has
    // one digit more than its exponent shows, 16,384, and is refused. On the large side
    // 0.001e131074 has its first digit at -3 + 131,074 = 131,071 and just fits.
    std::string fraction(16'383, '1');
    struct Case {
        std::string number;
        bool fits;
    } cases[] = {
        {"0", true},
        {"-0", true},
        {"1E+5", true},
        {"1e00000000000000000000005", true},
        {"1e-16383", true},
        {"1e-16384", false},
        {"0e-16383", true},
        {"0e-16384", false},
        {"1.5e-16383", false},
        {"0.0e-16382", true},
        {"0." + fraction, true},
        {"0." + fraction + "1", false},
        {"1." + fraction + "e1", true},
        {"1e131071", true},
        {"9.9e131071", true},
        {"-1e131072", false},
        {"0.001e131074", true},
        {digits, true},
        {"9" + digits, false},
        {"0e1073741822", true},
        {"0e1073741823", false},
        {"0e-1073741822", false},
        {"1e1073741822", false},
    };
    for (const auto& c : cases) {
        // The number is cut to 40 characters in the message, as some cases are over 131,000 long.
        EXPECT_EQ(fits_numeric(c.number), c.fits) << c.number.substr(0, 40);
    }
}

}  // namespace
}  // namespace quorvel::sync
