/*
 * Covers the rules for group names, the case-insensitive key and the JSON form of a group. Name
 * checks run from a table in which each row gives either the accepted name or the refusal text,
 * while the JSON tests compare whole groups and whole texts. Times are taken from a manual clock
 * where a test needs an exact value.
 */
#include "quorvel/model/group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/json/read.hpp"
#include "quorvel/support/clock.hpp"

namespace quorvel {
namespace {

using namespace std::string_literals;
using ::testing::MatchesRegex;

// Joins `times` copies of a piece, which may itself be several code points long.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- validate_group_name ----

struct NameCase {
    const char* id;
    // A std::string so that it can hold a NUL. Such a row needs the s suffix, because conversion
    // from a plain literal would stop at the NUL and leave just "a".
    std::string input;
    std::string name;   // the accepted name, when `error` is empty
    std::string error;  // the refusal text
};

// The refusal texts are compared in full, so they must match the wording in validate_group_name
// exactly.
TEST(ValidateGroupName, NamesAndMessages) {
    const std::string empty = "请输入分组名称";
    const std::string too_long = "分组名称最多 12 个字";
    const std::string control = "分组名称不能包含换行或控制字符";
    const std::string taken = "这个名称已经存在，请换一个";
    // The length rows count code points after normalisation. Twelve pairs of e and U+0301 are 24
    // code points that compose to 12 and pass; four U+337F expand to 16 and fail; three family
    // emoji have five code points each, 15 in all, and fail. The row with a tab has 6 + 1 + 6 = 13
    // code points, so it gets the length message and not the one about control characters. The
    // octal escapes \037 and \177 stop after three digits, whereas a \x escape would take the
    // following b as another hex digit.
    const NameCase cases[] = {
        // Normalisation and trimming.
        {"trims-spaces", "  工作  ", "工作", ""},
        {"trims-line-breaks", "\n工作\r\n", "工作", ""},
        {"trims-ideographic-space", "\u3000工作\u3000", "工作", ""},
        {"trims-next-line-at-ends", "\u0085工作\u0085", "工作", ""},
        {"trims-other-white-space", "\u2028\u200a\u205f\u00a0工作\u202f\u1680\u2029", "工作", ""},
        {"keeps-inner-space", "全 部", "全 部", ""},
        {"full-width-latin", "\uff21\uff22\uff23\uff11\uff12", "ABC12", ""},
        {"inner-no-break-space-becomes-space", "a\u00a0b", "a b", ""},
        // U+200B has no White_Space property and is no control character.
        {"zero-width-space-kept", "\u200bab", "\u200bab", ""},
        // Length, in code points after normalisation.
        {"twelve-cjk", repeat("字", 12), repeat("字", 12), ""},
        {"twelve-astral", repeat("😀", 12), repeat("😀", 12), ""},
        {"composes-before-counting", repeat("e\u0301", 12), repeat("\u00e9", 12), ""},
        {"thirteen-cjk", repeat("字", 13), "", too_long},
        {"expands-past-twelve", repeat("\u337f", 4), "", too_long},
        {"grapheme-clusters-not-counted", repeat("👨\u200d👩\u200d👧", 3), "", too_long},
        {"length-before-control", "一二三四五六\t七八九十一二", "", too_long},
        // Empty.
        {"empty", "", "", empty},
        {"only-spaces", "   ", "", empty},
        {"only-ideographic-spaces", "\u3000\u3000", "", empty},
        {"only-line-breaks-and-tabs", "\n\t\r\n", "", empty},
        // Control characters inside.
        {"line-break-inside", "工\n作", "", control},
        {"tab-inside", "a\tb", "", control},
        {"nul-inside", "a\0b"s, "", control},
        {"unit-separator-inside", "a\037b", "", control},
        {"delete-inside", "a\177b", "", control},
        {"next-line-inside", "a\u0085b", "", control},
        {"last-c1-inside", "a\u009fb", "", control},
        // Reserved filter names, only as the whole name.
        {"reserved-all", "全部", "", taken},
        {"reserved-saved", "收藏", "", taken},
        {"reserved-image", "图片", "", taken},
        {"reserved-link", "链接", "", taken},
        {"reserved-padded", " 全部 ", "", taken},
        {"reserved-ideographic-padding", "\u3000收藏\u3000", "", taken},
        {"reserved-with-digit", "全部1", "全部1", ""},
        {"reserved-with-full-width-digit", "全部\uff11", "全部1", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.id);
        auto group = validate_group_name(c.input);
        // An empty `error` marks a row that must be accepted; otherwise both the text and the kind
        // of the error are checked.
        if (c.error.empty()) {
            ASSERT_TRUE(group) << group.error().message;
            EXPECT_EQ(group->name, c.name);
        } else {
            // Prints the name that was wrongly accepted if this fails.
            ASSERT_FALSE(group) << group->name;
            EXPECT_EQ(group.error().message, c.error);
            EXPECT_EQ(group.error().kind, ErrorKind::invalid_input);
        }
    }
}

TEST(ValidateGroupName, NewGroupHasFreshIdAndCurrentTime) {
    // Holds the time still, so that created_at can be compared exactly.
    ScopedManualClock clock(1700000000123);
    auto first = validate_group_name("工作");
    auto second = validate_group_name("工作");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The 4 is the version digit of a random UUID, and 8, 9, a or b is its variant digit.
    EXPECT_THAT(first->id,
                MatchesRegex("group-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // "group-" has 6 characters and the UUID 36.
    EXPECT_EQ(first->id.size(), 42u);
    // The same name is accepted twice with different ids: validation knows nothing of existing
    // groups, so finding duplicates is up to the caller.
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->created_at, 1700000000123);

    // A time before the epoch is stored as it is and not clamped to zero.
    clock->set(-1);
    auto before_epoch = validate_group_name("家");
    ASSERT_TRUE(before_epoch);
    EXPECT_EQ(before_epoch->created_at, -1);
}

// Names that differ only in case must give the same key. The mapping depends on context and can
// lengthen the text, so lowering one character at a time would fail here.
TEST(GroupNameKey, FullLowerCaseMapping) {
    EXPECT_EQ(group_name_key("Work"), "work");
    EXPECT_EQ(group_name_key("ΟΔΟΣ"), "οδος");       // final sigma at the end of a word
    EXPECT_EQ(group_name_key("ΣΑ ΟΣ"), "σα ος");     // ...and only there
    EXPECT_EQ(group_name_key("\u0130"), "i\u0307");  // full mapping, not the one-character one
    EXPECT_EQ(group_name_key("工作"), "工作");
}

// ---- parse_group / serialize_group ----

Result<Group> parse_text(std::string_view text) {
    // parse_group takes a parsed value, so parse_with supplies the step from text; a syntax error
    // and a refused member both come back as a failed Result.
    return json::parse_with(text, parse_group);
}

TEST(ParseGroup, Reads) {
    auto plain = parse_text(R"({"id":"group-1","name":"工作","createdAt":1700000000123})");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, (Group{"group-1", "工作", 1700000000123}));

    // Any key order; unknown keys are dropped whatever their value; nothing is checked beyond type.
    auto extra = parse_text(R"({"createdAt":-9223372036854775808,"color":{"a":[null]},"name":" ","id":""})");
    ASSERT_TRUE(extra) << extra.error().message;
    // INT64_MIN stands in for the written number because C++ has no negative literals:
    // 9223372036854775808 alone does not fit in int64.
    EXPECT_EQ(*extra, (Group{"", " ", INT64_MIN}));

    // The largest accepted time; the table of refusals below holds the number one above it.
    auto largest = parse_text(R"({"id":"g","name":"n","createdAt":9223372036854775807})");
    ASSERT_TRUE(largest) << largest.error().message;
    EXPECT_EQ(largest->created_at, INT64_MAX);
}

TEST(ParseGroup, Rejects) {
    struct Case {
        const char* id;
        std::string_view text;
        std::optional<std::string_view> names;  // the member the failure names
    };
    // When several members are missing, the failure names the first in declaration order, so an
    // empty object names id. The times 1.0 and 1e3 are refused although both are whole numbers,
    // since createdAt must be written as an integer. The array row shows that members are not read
    // by position. A repeated key is refused even if it is unknown and would otherwise be skipped.
    const Case cases[] = {
        {"without-created-at", R"({"id":"g","name":"n"})", "createdAt"},
        {"without-name-and-created-at", R"({"createdAt":1,"id":"g"})", "name"},
        {"empty-object", "{}", "id"},
        {"id-null", R"({"id":null,"name":"n","createdAt":1})", std::nullopt},
        {"id-number", R"({"id":1,"name":"n","createdAt":1})", std::nullopt},
        {"name-boolean", R"({"id":"g","name":false,"createdAt":1})", std::nullopt},
        {"created-at-string", R"({"id":"g","name":"n","createdAt":"1"})", std::nullopt},
        {"created-at-null", R"({"id":"g","name":"n","createdAt":null})", std::nullopt},
        {"created-at-fraction", R"({"id":"g","name":"n","createdAt":1.0})", std::nullopt},
        {"created-at-exponent", R"({"id":"g","name":"n","createdAt":1e3})", std::nullopt},
        {"created-at-above-int64", R"({"id":"g","name":"n","createdAt":9223372036854775808})", std::nullopt},
        {"created-at-below-int64", R"({"id":"g","name":"n","createdAt":-9223372036854775809})", std::nullopt},
        {"name-twice", R"({"id":"g","name":"n","createdAt":1,"name":"m"})", "name"},
        {"unknown-key-twice", R"({"x":1,"id":"g","name":"n","createdAt":1,"x":1})", "x"},
        {"array", R"(["g","n",1])", std::nullopt},
        {"string", R"("g")", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto group = parse_text(c.text);
        ASSERT_FALSE(group);
        // Rows without a name ask only that the read fails, leaving the message free to change.
        if (c.names) {
            EXPECT_THAT(group.error().message, ::testing::HasSubstr(std::string(*c.names)));
        }
    }
}

TEST(SerializeGroup, CompactTextInDeclarationOrder) {
    // The leading bracket must survive, which shows that serialize_group appends to the text it is
    // given.
    std::string out = "[";
    serialize_group(Group{"group-1", "工作", 1700000000123}, out);
    EXPECT_EQ(out, R"([{"id":"group-1","name":"工作","createdAt":1700000000123})");

    // Negative times keep their sign; only the escapes JSON requires are used.
    Group odd{"a\"b", "c\\d\x01\x7f/é", -42};
    std::string text;
    serialize_group(odd, text);
    // JSON demands escapes for the quote, the backslash and characters below U+0020, so 0x7f, the
    // slash and é are expected unescaped.
    EXPECT_EQ(text, "{\"id\":\"a\\\"b\",\"name\":\"c\\\\d\\u0001\x7f/é\",\"createdAt\":-42}");

    // The name holds control characters that validate_group_name would refuse; reading it back
    // works because parse_group does not apply those rules.
    auto back = parse_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, odd);
}

}  // namespace
}  // namespace quorvel
