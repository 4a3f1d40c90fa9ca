#include "json_gate.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonGateTest, LetsThroughOnlyOneUnambiguousValue) {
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
        {"two-values", R"({} {})", "not a JSON text"},
        {"trailing-comma", R"({"a":1,})", "not a JSON text"},
        {"empty", "", "not a JSON text"},
        {"invalid-utf8", "{\"a\":\"\xff\"}", "not a JSON text"},
        {"lone-surrogate", R"({"a":"\ud800"})", "not a JSON text"},
    };
    for (const auto& c : cases) {
        auto checked = check_json_text(c.text);
        if (!c.problem) {
            EXPECT_TRUE(checked) << c.id << ": " << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked) << c.id;
        EXPECT_EQ(checked.error(), (Refusal{400, "INVALID_JSON", c.problem})) << c.id;
    }
}

}  // namespace
}  // namespace quorvel::sync
