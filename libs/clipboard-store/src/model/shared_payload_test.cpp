/*
 * Fixes the contract of the shared payload: the exact text written, the JSON accepted and refused,
 * the rules of validation with their order of precedence, and the entity key. Reading and
 * validation are tested apart, so read cases freely use version 0 or the id "g", and the
 * validation tables build their payloads in memory without any JSON. Small builders supply valid
 * values that the cases then bend. The tables carry an id per row, which SCOPED_TRACE adds to a
 * failure.
 */
#include "quorvel/model/shared_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_literals;

// Sixteen distinct lower-case hex digits, four times over, give the required 64 characters. Index
// 10 is the letter 'a', which the upper-case validation row relies on.
const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Several cases spell this UUID out by hand, in upper case, without hyphens or with an escaped
// first digit, so changing it here means changing those too.
const std::string uuid = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";
const std::string uuid2 = "9d8c7b6a-5f4e-4d3c-8b2a-19f8e7d6c5b4";
const std::string gid = "group-" + uuid;
const std::string gid2 = "group-" + uuid2;

// A distinct, valid group id per index.
std::string nth_group_id(std::size_t i) {
    // Twelve hex digits and the terminating NUL fill the 13 bytes. Zero padding keeps the length
    // fixed: index 255 gives "0000000000ff", which completes the 24 characters before it to a
    // 36-character UUID.
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012zx", i);
    return "group-00000000-0000-4000-8000-" + std::string(tail);
}

// With no arguments this is a record that validates. The parameters put the reason before the
// deleted flag, while the struct has them the other way round.
SharedRecord record(std::vector<std::string> ids = {}, std::string reason = "", bool deleted = false) {
    return SharedRecord{1, fp, false, std::move(ids), deleted, std::move(reason)};
}

// The version comes last here, though first in the struct, so that cases about the groups can
// leave it out.
SharedGroups snapshot(std::vector<Group> groups, std::uint32_t version = 1) {
    return SharedGroups{version, std::move(groups)};
}

// Ok when `message` holds each of `parts`, one after the other.
::testing::AssertionResult names_in_order(const std::string& message, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const std::string& part : parts) {
        std::size_t at = message.find(part, from);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "\"" << message << "\" does not name \"" << part << "\" there";
        }
        // Moving past the match stops one stretch of text from serving two parts. For {"group",
        // "groups", "record"}, the rejected value has to be quoted first and both accepted tags
        // have to follow it.
        from = at + part.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- writing ----

TEST(SharedPayloadWrite, GroupSnapshotIsCompactWithKindFirst) {
    EXPECT_EQ(serialize_shared_payload(snapshot({})), R"({"kind":"groups","version":1,"groups":[]})");

    // Only the escapes JSON requires: quote, backslash and controls below U+0020; DEL and
    // non-ASCII characters stay as they are.
    auto two = snapshot({{"group-b", "a\"b\\c\x01\n", -5}, {"group-a", "工作\x7f", 1700000000123}});
    EXPECT_EQ(serialize_shared_payload(two),
              "{\"kind\":\"groups\",\"version\":1,\"groups\":["
              "{\"id\":\"group-b\",\"name\":\"a\\\"b\\\\c\\u0001\\n\",\"createdAt\":-5},"
              "{\"id\":\"group-a\",\"name\":\"工作\x7f\",\"createdAt\":1700000000123}]}");
}

TEST(SharedPayloadWrite, RecordWritesEveryMemberInOrder) {
    EXPECT_EQ(serialize_shared_payload(record({}, "explicit", true)),
              R"({"kind":"record","version":1,"fingerprint":")" + fp +
                  R"(","favorite":false,"groupIds":[],"deleted":true,"reason":"explicit"})");

    // The empty reason is written, ids keep their list order, the version is plain decimal.
    SharedRecord r{4294967295u, "", true, {"z", "a"}, false, ""};
    // 4294967295 is the largest 32-bit unsigned value; a detour through a signed 32-bit integer
    // would show up here as -1.
    EXPECT_EQ(
        serialize_shared_payload(r),
        R"({"kind":"record","version":4294967295,"fingerprint":"","favorite":true,"groupIds":["z","a"],)"
        R"("deleted":false,"reason":""})");
}

TEST(SharedPayloadWrite, AppendsToTheBuffer) {
    std::string out = "row:";
    // The buffer already holds "row:", which has to survive in front of the payload.
    serialize_shared_payload(snapshot({}), out);
    EXPECT_EQ(out, R"(row:{"kind":"groups","version":1,"groups":[]})");
}

// ---- reading ----

struct ReadCase {
    // Names the row in a failure trace. The text has to read as a payload equal to `expected` in
    // every member.
    const char* id;
    std::string text;
    SharedPayload expected;
};

TEST(SharedPayloadRead, AcceptedForms) {
    // The members without braces or tag, so that the cases below can put "kind" before or after
    // them.
    const std::string full = R"("version":1,"fingerprint":")" + fp + R"(","favorite":true,"groupIds":[")" +
                             gid + R"("],"deleted":false,"reason":"")";
    const SharedPayload favourite = SharedRecord{1, fp, true, {gid}, false, ""};
    const std::string kind_last = "{" + full + R"(,"kind":"record"})";
    // The tag stands between members and the reason is left out, yet the result has to equal the
    // same record as the complete text does.
    const std::string kind_middle = R"({"version":1,"fingerprint":")" + fp +
                                    R"(","kind":"record","favorite":true,"groupIds":[")" + gid +
                                    R"("],"deleted":false})";
    // Unknown keys are matched by exact name: "Kind" is not the tag, "reasonText" is not the
    // reason, and "groups" belongs to the other variant, so its odd content is not looked at here.
    const std::string extra_keys =
        R"({"kind":"record","note":{"a":[1]},"groups":[1,{}],"Kind":"x","x":null,)" + full +
        R"(,"reasonText":5})";
    const std::string escaped =
        R"({"\u006bind":"record","vers\u0069on":1,"fingerprint":")" + fp +
        R"(","favorite":true,"groupIds":["group-\u0033f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"],)"
        R"("deleted":false})";
    // Space, tab, carriage return and line feed are the only white space JSON allows; a form feed
    // or a no-break space is among the refused inputs.
    const std::string spaced = " \t\r\n{ \"kind\" : \"record\" , " + full + " }\r\n\t ";
    // The positions are tag, version, fingerprint, favorite, groupIds and deleted, with the reason
    // as an optional seventh element.
    const std::string array_record = R"(["record",1,")" + fp + R"(",true,[")" + gid + R"("],false])";
    const std::string array_reason = R"(["record",2,")" + fp + R"(",false,[],true,"expired"])";
    // A group inside the list may also have its members in any order and carry an unknown key,
    // here "color".
    const std::string groups_extra = R"({"groups":[{"createdAt":7,"name":"工作","color":"red","id":")" + gid +
                                     R"("}],"version":1,"kind":"groups"})";
    // Version 0, the id "g" and a negative time are all well typed, so they read; only validation
    // would object, and it does not examine the time at all.
    const std::string array_groups = R"(["groups",0,[{"id":"g","name":"","createdAt":-1}]])";

    const ReadCase cases[] = {
        {"groups-empty", R"({"kind":"groups","version":1,"groups":[]})", snapshot({})},
        {"groups-kind-last-extra-group-key", groups_extra, snapshot({{gid, "工作", 7}})},
        {"groups-other-version", R"({"kind":"groups","version":4294967295,"groups":[]})",
         snapshot({}, 4294967295u)},
        {"record-kind-first", "{\"kind\":\"record\"," + full + "}", favourite},
        {"record-kind-last", kind_last, favourite},
        {"record-kind-between-members-no-reason", kind_middle, favourite},
        {"record-unknown-keys-of-any-type", extra_keys, favourite},
        {"record-escaped-keys-and-values", escaped, favourite},
        {"record-white-space-around", spaced, favourite},
        {"array-record-without-reason", array_record, favourite},
        {"array-record-with-reason", array_reason, SharedRecord{2, fp, false, {}, true, "expired"}},
        {"array-groups", array_groups, snapshot({{"g", "", -1}}, 0)},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.id);
        auto parsed = parse_shared_payload(c.text);
        // ASSERT ends the whole test at the first row that fails to read, because the next line
        // dereferences the result.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(SharedPayloadRead, WritingBackGivesTheCanonicalText) {
    // Tag last, no reason, an extra key: the written form has the tag first, the reason and no extra key.
    auto parsed = parse_shared_payload(R"({"fingerprint":")" + fp +
                                       R"(","note":{"a":[1]},"favorite":false,"groupIds":[],"deleted":false,)"
                                       R"("version":1,"kind":"record"})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(serialize_shared_payload(*parsed),
              R"({"kind":"record","version":1,"fingerprint":")" + fp +
                  R"(","favorite":false,"groupIds":[],"deleted":false,"reason":""})");
}

TEST(SharedPayloadRead, ByteInput) {
    std::string text = R"({"kind":"groups","version":1,"groups":[{"id":"g","name":"工作","createdAt":1}]})";
    auto parsed = parse_shared_payload(as_bytes(text));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, SharedPayload(snapshot({{"g", "工作", 1}})));

    // The same bytes with the name cut in the middle of a character are not UTF-8.
    std::string cut = R"({"kind":"groups","version":1,"groups":[{"id":"g","name":")" + "工作"s.substr(0, 4) +
                      R"(","createdAt":1}]})";
    // The two characters take three UTF-8 bytes each. Keeping four bytes leaves the first
    // character whole and only the lead byte of the second, followed by a quote where a
    // continuation byte is needed.
    EXPECT_FALSE(parse_shared_payload(as_bytes(cut)));
}

struct RejectCase {
    // Names the row in a failure trace. Where `names` lists nothing, the input still has to fail
    // with a message that is not empty.
    const char* id;
    std::string text;
    std::vector<std::string> names;  // what the failure text must name, in this order
};

TEST(SharedPayloadRead, RejectedInputs) {
    // Supplies the tag, the fingerprint and a comma after them, so the argument has to hold at
    // least one member. Cases that need another tag or fingerprint spell out the whole object,
    // since repeating a key would fail for a different reason.
    auto rec = [](std::string_view members) {
        return R"({"kind":"record","fingerprint":")" + fp + "\"," + std::string(members) + "}";
    };
    // A complete, readable record. The text-level rows add something before or after it, so that
    // the addition is the only cause of failure.
    const std::string good = rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":false)");

    // The `s` suffix on the NUL rows is needed: a plain "\0" literal would be taken as a C string
    // and append nothing, leaving readable text. Versions 1.0 and 1e0 equal 1 in value but are
    // refused for their notation, and 4294967296 is 2^32, one above the range. In the positional
    // rows the index alone gives the meaning: ["groups",1,fp,...] fails because a fingerprint
    // stands where the group list belongs. Missing members are named in shape order, so a record
    // without favorite and deleted names favorite.
    const RejectCase cases[] = {
        // Text level.
        {"empty-input", "", {}},
        {"only-white-space", " \n", {}},
        {"trailing-character", good + "x", {}},
        {"second-value", good + " {}", {}},
        {"trailing-form-feed", good + "\f", {}},
        {"trailing-no-break-space", good + "\xc2\xa0", {}},
        {"trailing-nul", good + "\0"s, {}},
        {"garbage-after-nul", good + "\0garbage"s, {}},
        {"leading-byte-order-mark", "\xEF\xBB\xBF" + good, {}},
        {"invalid-utf8-in-string",
         rec("\"version\":1,\"favorite\":false,\"groupIds\":[\"\xff\"],\"deleted\":false"),
         {}},
        {"overlong-utf8-in-key",
         rec("\"\xc0\xaf\":1,\"version\":1,\"favorite\":false,\"groupIds\":[],\"deleted\":false"),
         {}},
        {"top-level-string", R"("record")", {}},
        {"top-level-number", "1", {}},
        {"top-level-boolean", "true", {}},
        {"top-level-null", "null", {}},
        // The tag.
        {"no-kind", R"({"version":1,"groups":[]})", {"kind"}},
        {"kind-twice-same-value", R"({"kind":"groups","version":1,"groups":[],"kind":"groups"})", {"kind"}},
        {"kind-twice-different-values",
         R"({"kind":"groups","kind":"record","version":1,"groups":[]})",
         {"kind"}},
        {"kind-capitalised", R"({"kind":"Record"})", {"Record", "groups", "record"}},
        {"kind-singular", R"({"kind":"group","version":1,"groups":[]})", {"group", "groups", "record"}},
        {"kind-empty", R"({"kind":""})", {"groups", "record"}},
        {"kind-padded", R"({"kind":" record"})", {" record", "groups", "record"}},
        {"kind-null", R"({"kind":null,"version":1,"groups":[]})", {}},
        {"kind-number", R"({"kind":1})", {}},
        {"kind-array", R"({"kind":["groups"],"version":1,"groups":[]})", {}},
        // Member types.
        {"version-fraction", rec(R"("version":1.0,"favorite":false,"groupIds":[],"deleted":false)"), {}},
        {"version-exponent", rec(R"("version":1e0,"favorite":false,"groupIds":[],"deleted":false)"), {}},
        {"version-negative", rec(R"("version":-1,"favorite":false,"groupIds":[],"deleted":false)"), {}},
        {"version-above-32-bits",
         rec(R"("version":4294967296,"favorite":false,"groupIds":[],"deleted":false)"),
         {}},
        {"version-string", rec(R"("version":"1","favorite":false,"groupIds":[],"deleted":false)"), {}},
        {"version-null", rec(R"("version":null,"favorite":false,"groupIds":[],"deleted":false)"), {}},
        {"favorite-number", rec(R"("version":1,"favorite":1,"groupIds":[],"deleted":false)"), {}},
        {"deleted-string", rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":"false")"), {}},
        {"deleted-null", rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":null)"), {}},
        {"fingerprint-number",
         R"({"kind":"record","version":1,"fingerprint":1,"favorite":false,"groupIds":[],)"
         R"("deleted":false})",
         {}},
        {"group-ids-null", rec(R"("version":1,"favorite":false,"groupIds":null,"deleted":false)"), {}},
        {"group-ids-string", rec(R"("version":1,"favorite":false,"groupIds":"g","deleted":false)"), {}},
        {"group-ids-number-element",
         rec(R"("version":1,"favorite":false,"groupIds":["g",1],"deleted":false)"),
         {}},
        {"group-ids-null-element",
         rec(R"("version":1,"favorite":false,"groupIds":[null],"deleted":false)"),
         {}},
        {"reason-null",
         rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":false,"reason":null)"),
         {}},
        {"reason-boolean",
         rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":true,"reason":true)"),
         {}},
        {"groups-null", R"({"kind":"groups","version":1,"groups":null})", {}},
        {"groups-object", R"({"kind":"groups","version":1,"groups":{}})", {}},
        {"group-element-string", R"({"kind":"groups","version":1,"groups":["g"]})", {}},
        {"group-element-array", R"({"kind":"groups","version":1,"groups":[["g","n",1]]})", {}},
        {"group-without-created-at",
         R"({"kind":"groups","version":1,"groups":[{"id":"g","name":"n"}]})",
         {"createdAt"}},
        {"group-created-at-fraction",
         R"({"kind":"groups","version":1,"groups":[{"id":"g","name":"n","createdAt":1.5}]})",
         {}},
        {"group-id-null",
         R"({"kind":"groups","version":1,"groups":[{"id":null,"name":"n","createdAt":1}]})",
         {}},
        // Missing members, named by the first missing one in declaration order.
        {"record-without-version", rec(R"("favorite":false,"groupIds":[],"deleted":false)"), {"version"}},
        {"record-without-favorite-and-deleted", rec(R"("version":1,"groupIds":[])"), {"favorite"}},
        {"record-without-deleted", rec(R"("version":1,"favorite":false,"groupIds":[])"), {"deleted"}},
        {"record-tag-only", R"({"kind":"record"})", {"version"}},
        {"groups-without-groups", R"({"version":1,"kind":"groups"})", {"groups"}},
        {"groups-tag-only", R"({"kind":"groups"})", {"version"}},
        {"groups-tag-on-record-members", R"({"kind":"groups","version":1,"groupIds":[]})", {"groups"}},
        // Repeated keys.
        {"version-twice",
         rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":false,"version":1)"),
         {"version"}},
        {"group-ids-twice",
         rec(R"("version":1,"favorite":false,"groupIds":[],"groupIds":[],"deleted":false)"),
         {"groupIds"}},
        {"reason-twice",
         rec(R"("version":1,"favorite":false,"groupIds":[],"deleted":false,"reason":"","reason":"")"),
         {"reason"}},
        // Unknown keys are skipped, but a key given twice is refused whatever it is.
        {"unknown-key-twice",
         rec(R"("note":1,"version":1,"favorite":false,"groupIds":[],"deleted":false,"note":2)"),
         {"note"}},
        // Positional form.
        {"array-empty", "[]", {"kind"}},
        {"array-kind-capitalised", R"(["Groups",1,[]])", {"Groups", "groups", "record"}},
        {"array-kind-number", "[1]", {}},
        {"array-record-tag-only", R"(["record"])", {"version"}},
        {"array-record-without-deleted", R"(["record",1,")" + fp + R"(",false,[]])", {"deleted"}},
        {"array-record-one-too-many", R"(["record",1,")" + fp + R"(",false,[],false,"",0])", {}},
        {"array-groups-without-groups", R"(["groups",1])", {"groups"}},
        {"array-groups-one-too-many", R"(["groups",1,[],""])", {}},
        {"array-groups-in-record-order", R"(["groups",1,")" + fp + R"(",false,[],false])", {}},
        {"array-reason-null", R"(["record",1,")" + fp + R"(",false,[],false,null])", {}},
        {"array-favorite-number", R"(["record",1,")" + fp + R"(",0,[],false])", {}},
    };
    // If the base itself stopped reading, the rows built on it would all pass for the wrong
    // reason.
    ASSERT_TRUE(parse_shared_payload(good)) << "the base record must read";
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.id);
        auto parsed = parse_shared_payload(c.text);
        // This has to stop the test, as error() may only be used on a failed result.
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_TRUE(names_in_order(parsed.error().message, c.names));
    }
}

TEST(SharedPayloadRead, RoundTripIsStable) {
    std::vector<Group> many;
    // The index is converted to a signed type before multiplying, since an unsigned product would
    // make the sum wrap for the first ten entries. The times run from -1000 through 0 at index 10
    // up to 900.
    for (std::size_t i = 0; i < 20; ++i)
        many.push_back({nth_group_id(i), "组" + std::to_string(i), -1000 + 100 * std::int64_t(i)});
    // These need not be valid, only representable: both ends of the 64-bit time range, control
    // characters, DEL, a character outside the basic plane, U+2028 and a version at the 32-bit
    // limit. Reading back must neither lose nor normalise any of it.
    const SharedPayload payloads[] = {
        snapshot({}),
        snapshot(many),
        snapshot({{"", "", INT64_MIN}, {"\"\\/\b\f\n\r\t\x01\x1f\x7f", "ΟΔΟΣ 😀 \u2028", INT64_MAX}}, 0),
        record(),
        record({gid2, gid, uuid}, "expired", true),
        SharedRecord{4294967295u, "\u00e9\"", true, {"", "\x1f"}, true, "\\"},
    };
    for (const SharedPayload& payload : payloads) {
        std::string first = serialize_shared_payload(payload);
        // The payloads carry no id, so the written text itself serves as the trace.
        SCOPED_TRACE(first);
        auto back = parse_shared_payload(first);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, payload);
        // The comparison above catches a lost value; this one catches a text that would change
        // each time it is read and written again.
        EXPECT_EQ(serialize_shared_payload(*back), first);
    }
}

// ---- validation ----

struct ValidateCase {
    // Names the row in a failure trace.
    const char* id;
    SharedPayload payload;
    std::optional<std::string> error;  // nullopt: valid
};

// A failed ASSERT returns only from this function, so the tables that call it still run their
// remaining rows. Traces set by a caller stay active and are printed together with this one.
void expect_validation(const ValidateCase& c) {
    SCOPED_TRACE(c.id);
    auto st = validate_shared_payload(c.payload);
    if (!c.error) {
        EXPECT_TRUE(st) << st.error().message;
    } else {
        ASSERT_FALSE(st);
        // The whole message is compared, because the order of checks shows only in which message
        // comes back.
        EXPECT_EQ(st.error().message, *c.error);
    }
}

TEST(SharedPayloadValidate, GroupSnapshots) {
    const std::string unsupported = "不支持的分组数据";
    const std::string bad_id = "无效的分组标识";
    // Three rules share this text: a name not in canonical form, a repeated id and a repeated
    // name. The message cannot tell them apart, so a row that expects it contains just one of the
    // three causes.
    const std::string bad_group = "无效或重复的分组";
    // Rows with two defects pin the precedence. A wrong version wins over a bad group, a bad id
    // over an empty name, and an empty name over a repeated id. Between groups the earlier one
    // decides: "Work " in the first group is reported although the second has a malformed id. The
    // long name has 13 characters against a limit of 12, and the malformed id is a UUID cut to 35
    // characters. The canonical-form rows each hold a name that trimming or normalisation would
    // alter, such as a full-width W.
    const ValidateCase cases[] = {
        {"empty", snapshot({}), std::nullopt},
        {"one-group", snapshot({{gid, "工作", 1}}), std::nullopt},
        {"created-at-not-examined", snapshot({{gid, "工作", -1}, {gid2, "家", -1}}), std::nullopt},
        {"same-uuid-with-and-without-prefix", snapshot({{gid, "工作", 1}, {uuid, "家", 1}}), std::nullopt},
        {"ids-differing-in-case",
         snapshot({{gid, "a", 1}, {"group-3F2B8C1E-5D4A-4E6F-9A7B-1C2D3E4F5A6B", "b", 1}}), std::nullopt},
        // Lower-cased with final sigma, "ΟΔΟΣ" is "οδος", which is not "οδοσ".
        {"sigma-forms-differ", snapshot({{gid, "ΟΔΟΣ", 1}, {gid2, "οδοσ", 1}}), std::nullopt},
        {"version-0", snapshot({}, 0), unsupported},
        {"version-2", snapshot({{gid, "工作", 1}}, 2), unsupported},
        {"version-before-groups", snapshot({{"bad", "", 1}}, 2), unsupported},
        {"malformed-id", snapshot({{"group-" + uuid.substr(1), "工作", 1}}), bad_id},
        {"capital-prefix", snapshot({{"Group-" + uuid, "工作", 1}}), bad_id},
        // Name rules pass on validate_group_name's own texts.
        {"empty-name", snapshot({{gid, "", 1}}), "请输入分组名称"},
        {"blank-name", snapshot({{gid, "  ", 1}}), "请输入分组名称"},
        {"long-name", snapshot({{gid, "一二三四五六七八九十一二三", 1}}), "分组名称最多 12 个字"},
        {"control-in-name", snapshot({{gid, "工\n作", 1}}), "分组名称不能包含换行或控制字符"},
        {"reserved-name", snapshot({{gid, "全部", 1}}), "这个名称已经存在，请换一个"},
        {"id-before-name", snapshot({{"group-", "", 1}}), bad_id},
        // Canonical form.
        {"trailing-space", snapshot({{gid, "Work ", 1}}), bad_group},
        {"leading-ideographic-space", snapshot({{gid, "\u3000Work", 1}}), bad_group},
        {"full-width-letter", snapshot({{gid, "\uff37ork", 1}}), bad_group},
        {"decomposed-accent", snapshot({{gid, "Cafe\u0301", 1}}), bad_group},
        // Uniqueness.
        {"same-id", snapshot({{gid, "工作", 1}, {gid, "家", 2}}), bad_group},
        {"same-name-other-case", snapshot({{gid, "Work", 1}, {gid2, "work", 2}}), bad_group},
        {"same-name-final-sigma", snapshot({{gid, "ΟΔΟΣ", 1}, {gid2, "οδος", 2}}), bad_group},
        // Full mapping: U+0130 lower-cases to "i" + U+0307, not to a plain "i".
        {"same-name-full-mapping", snapshot({{gid, "\u0130", 1}, {gid2, "i\u0307", 2}}), bad_group},
        {"full-mapping-not-plain-i", snapshot({{gid, "\u0130", 1}, {gid2, "i", 2}}), std::nullopt},
        {"name-checked-before-uniqueness", snapshot({{gid, "工作", 1}, {gid, "", 2}}), "请输入分组名称"},
        // List order decides.
        {"first-group-decides", snapshot({{gid, "Work ", 1}, {"bad", "工作", 2}}), bad_group},
        {"later-bad-id", snapshot({{gid, "工作", 1}, {"bad", "Work ", 2}}), bad_id},
    };
    for (const ValidateCase& c : cases) expect_validation(c);
}

TEST(SharedPayloadValidate, Records) {
    const std::string bad_record = "无效的记录元数据";
    // Each call starts from a fresh valid record with one group id, so a change made for one row
    // cannot leak into another.
    auto with = [](auto change) {
        SharedRecord r = record({gid});
        change(r);
        return r;
    };
    // Upper-casing position 10 keeps the same hex value, which shows that the spelling itself is
    // checked. The row with "ABC" and a bad id gets the record message, since the ids are reached
    // only after the other members pass. With "group-group-" one prefix is removed and 42
    // characters remain, which is no UUID form. In the last two rows the position in the list
    // decides between the duplicate and the malformed message.
    const ValidateCase cases[] = {
        {"no-ids", record(), std::nullopt},
        {"favourite-in-groups", SharedRecord{1, fp, true, {gid2, gid}, false, ""}, std::nullopt},
        {"explicit-deletion", record({}, "explicit", true), std::nullopt},
        {"expired-not-deleted", record({}, "expired", false), std::nullopt},
        {"deleted-without-reason", record({}, "", true), std::nullopt},
        {"prefixed-and-bare-same-uuid", record({gid, uuid}), std::nullopt},
        {"version-0", with([](SharedRecord& r) { r.version = 0; }), bad_record},
        {"version-2", with([](SharedRecord& r) { r.version = 2; }), bad_record},
        {"fingerprint-63", with([](SharedRecord& r) { r.fingerprint.pop_back(); }), bad_record},
        {"fingerprint-65", with([](SharedRecord& r) { r.fingerprint += "0"; }), bad_record},
        {"fingerprint-uppercase", with([](SharedRecord& r) { r.fingerprint[10] = 'A'; }), bad_record},
        {"fingerprint-non-hex", with([](SharedRecord& r) { r.fingerprint[0] = 'g'; }), bad_record},
        {"fingerprint-empty", with([](SharedRecord& r) { r.fingerprint.clear(); }), bad_record},
        {"reason-capitalised", with([](SharedRecord& r) { r.reason = "Explicit"; }), bad_record},
        {"reason-unknown", with([](SharedRecord& r) { r.reason = "deleted"; }), bad_record},
        {"reason-padded", with([](SharedRecord& r) { r.reason = "expired "; }), bad_record},
        {"record-checks-before-ids", SharedRecord{1, "ABC", false, {"bad"}, false, ""}, bad_record},
        {"malformed-id", record({gid, "group-group-" + uuid}), "无效的分组标识"},
        {"same-id-twice", record({gid, gid2, gid}), "重复的分组标识"},
        {"duplicate-before-malformed", record({gid, gid, "bad"}), "重复的分组标识"},
        {"malformed-before-duplicate", record({gid, "bad", gid}), "无效的分组标识"},
    };
    for (const ValidateCase& c : cases) expect_validation(c);
}

TEST(SharedPayloadValidate, ListLimits) {
    std::vector<Group> groups;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < max_shared_groups; ++i) {
        // The number makes every name distinct, and at four characters at most the names stay
        // under the length limit, so only the count is being tested.
        groups.push_back({nth_group_id(i), "组" + std::to_string(i), 0});
        ids.push_back(nth_group_id(i));
    }
    // Ties the constant to the numbers written out below. Changing max_shared_groups means
    // updating this value, the 257 in the case ids and the index 256.
    ASSERT_EQ(groups.size(), 256u);
    // Exactly 256 entries are still accepted; the limit is inclusive for groups and for record
    // ids.
    EXPECT_TRUE(validate_shared_payload(snapshot(groups)));
    EXPECT_TRUE(validate_shared_payload(record(ids)));

    // One more is refused before any element is looked at, even a malformed one.
    groups.push_back({"bad", "", 0});
    ids.push_back("bad");
    expect_validation({"257-groups", snapshot(groups), "不支持的分组数据"});
    expect_validation({"257-ids", record(ids), "无效的记录元数据"});
    // Index 256 has not been used yet, so the list is now free of malformed and repeated ids and
    // the count is the sole reason left.
    ids.back() = nth_group_id(256);
    expect_validation({"257-valid-ids", record(ids), "无效的记录元数据"});
}

TEST(SharedPayloadValidate, GroupIdForms) {
    // The same UUID as `uuid` with its letters in upper case.
    const std::string upper = "3F2B8C1E-5D4A-4E6F-9A7B-1C2D3E4F5A6B";
    // The same UUID without hyphens, 32 digits.
    const std::string simple = "3f2b8c1e5d4a4e6f9a7b1c2d3e4f5a6b";
    struct IdCase {
        const char* id;
        std::string group_id;
        bool valid;
    };
    // Several refused rows have the length of a valid form, so that the check behind the length is
    // reached. The hyphenated text of 32 characters fails on its first hyphen. One brace, 36
    // characters and a "0" make 38 and fail at the closing brace. "urn:uuid" without its last
    // colon, plus 36 and a "0", make 45 and fail in the prefix. The full-width digit takes three
    // bytes instead of one, giving 38 bytes with no braces. Others miss by length: braces around
    // 32 digits give 34, and the URN prefix before 32 digits gives 41.
    const IdCase cases[] = {
        {"prefixed-hyphenated", gid, true},
        {"prefixed-uppercase", "group-" + upper, true},
        {"prefixed-mixed-case", "group-3F2b8C1e-5d4A-4e6F-9a7B-1c2D3e4F5a6B", true},
        {"bare-hyphenated", uuid, true},
        {"prefixed-simple", "group-" + simple, true},
        {"bare-simple", simple, true},
        {"prefixed-braced", "group-{" + uuid + "}", true},
        {"bare-braced", "{" + upper + "}", true},
        {"prefixed-urn", "group-urn:uuid:" + uuid, true},
        {"urn-uppercase", "group-URN:UUID:" + uuid, true},
        {"urn-mixed-case", "Urn:uUiD:" + upper, true},
        {"version-bits-not-examined", "group-00000000-0000-0000-0000-000000000000", true},
        {"variant-bits-not-examined", "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"empty", "", false},
        {"prefix-alone", "group-", false},
        {"capital-prefix", "Group-" + uuid, false},
        {"prefix-twice", "group-group-" + uuid, false},
        {"prefix-without-hyphen", "group" + uuid, false},
        {"simple-31", "group-" + simple.substr(1), false},
        {"simple-33", "group-" + simple + "0", false},
        {"simple-non-hex", "group-" + simple.substr(1) + "g", false},
        {"hyphenated-non-hex", "group-" + uuid.substr(0, 35) + "g", false},
        {"hyphen-moved", "group-3f2b8c1e5-d4a-4e6f-9a7b-1c2d3e4f5a6b", false},
        {"hyphens-in-simple-length", "group-3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f", false},
        {"braced-simple", "group-{" + simple + "}", false},
        {"brace-open-only", "group-{" + uuid + "0", false},
        {"wrong-braces", "group-(" + uuid + ")", false},
        {"urn-simple", "group-urn:uuid:" + simple, false},
        {"urn-braced", "urn:uuid:{" + uuid + "}", false},
        {"urn-without-colon", "group-urn:uuid" + uuid + "0", false},
        {"leading-space", " " + gid, false},
        {"trailing-line-feed", gid + "\n", false},
        {"full-width-digit", "\uff13" + uuid.substr(1), false},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<std::string> error;
        // For a valid id the optional stays empty, which expect_validation takes as success.
        if (!c.valid) error = "无效的分组标识";
        // Records and snapshots report a bad id from separate places, so each form is tried in
        // both. The id is alone in its list and the rest of the payload is valid, so no other rule
        // can interfere.
        expect_validation({"in-record", record({c.group_id}), error});
        expect_validation({"in-snapshot", snapshot({{c.group_id, "工作", 1}}), error});
    }
}

// ---- entity key ----

TEST(SharedEntityKey, NamesTheEntityWithoutChecking) {
    EXPECT_EQ(shared_entity_key(snapshot({})), "groups");
    // Neither the version 7 nor the malformed group affects the key.
    EXPECT_EQ(shared_entity_key(snapshot({{"bad", "", 0}}, 7)), "groups");
    EXPECT_EQ(shared_entity_key(record()), "item:" + fp);
    // The fingerprint is copied as it stands, upper case and space included, so a key is only as
    // well formed as the record it comes from.
    EXPECT_EQ(shared_entity_key(SharedRecord{9, "ABC def", false, {}, false, "x"}), "item:ABC def");
    EXPECT_EQ(shared_entity_key(SharedRecord{1, "", false, {}, false, ""}), "item:");

    // Runs the three steps in the order a reader of foreign text needs: parse, validate, then take
    // the key.
    auto parsed = parse_shared_payload(R"({"kind":"groups","version":1,"groups":[]})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(validate_shared_payload(*parsed));
    EXPECT_EQ(shared_entity_key(*parsed), "groups");
}

}  // namespace
}  // namespace quorvel
