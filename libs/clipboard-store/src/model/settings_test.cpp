/*
 * Pins the JSON form of the settings and of the history query: the exact text of the defaults, the
 * members that may be left out, and the inputs that are refused. Each reader is run on literal
 * JSON and compared with values built in code. Refused inputs sit in tables whose ids are streamed
 * into the assertions, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "quorvel/json/read.hpp"
#include "quorvel/model/settings.hpp"

namespace quorvel {
namespace {

// parse_history_query takes a parsed value rather than text, so json::parse_with does the text
// step first and a failure of either comes back in one Result.
Result<HistoryQuery> query_from(std::string_view text) {
    return json::parse_with(text, [](const json::Value& v) { return parse_history_query(v); });
}

TEST(Settings, DefaultsAreWrittenExactly) {
    // The whole text is compared, so member order and the absence of white space are part of the
    // contract.
    EXPECT_EQ(
        serialize_settings(default_settings()),
        R"({"autoReceiveClipboard":false,"paused":false,"excludedApps":[],"shortcut":"Ctrl+Shift+V","retentionDays":30})");
    EXPECT_EQ(default_shortcut(), "Ctrl+Shift+V");
    EXPECT_EQ(default_filter(), "all");
}

TEST(Settings, ReadingRules) {
    struct Case {
        std::string_view id, text;
        bool ok;
        // A piece the failure message has to contain; it is looked at only when parsing failed.
        std::string_view error_has;
    } cases[] = {
        {"only-required", R"({"paused":false,"excludedApps":[]})", true, ""},
        {"paused-missing", R"({"excludedApps":[]})", false, "missing field `paused`"},
        {"excluded-missing", R"({"paused":true})", false, "missing field `excludedApps`"},
        {"retention-null", R"({"paused":false,"excludedApps":[],"retentionDays":null})", false,
         "retentionDays"},
        {"retention-negative", R"({"paused":false,"excludedApps":[],"retentionDays":-1})", false,
         "retentionDays"},
        {"retention-fraction", R"({"paused":false,"excludedApps":[],"retentionDays":7.5})", false,
         "retentionDays"},
        {"excluded-not-strings", R"({"paused":false,"excludedApps":[1]})", false, "excludedApps"},
        {"unknown-ignored", R"({"paused":false,"excludedApps":[],"theme":{"x":1}})", true, ""},
        {"repeated", R"({"paused":false,"paused":true,"excludedApps":[]})", false, "duplicate"},
        {"trailing", R"({"paused":false,"excludedApps":[]} x)", false, ""},
        {"not-json", "paused", false, ""},
    };
    // Only EXPECT checks are used here, so one bad row does not hide the rows after it.
    for (const auto& c : cases) {
        auto r = parse_settings(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (!r) {
            EXPECT_NE(r.error().message.find(c.error_has), std::string::npos)
                << c.id << ": " << r.error().message;
        }
    }
    // Three members are absent from this text, and equality with the defaults shows that
    // autoReceiveClipboard, shortcut and retentionDays are filled in from there (false,
    // Ctrl+Shift+V, 30).
    EXPECT_EQ(parse_settings(std::string_view(R"({"paused":false,"excludedApps":[]})")), default_settings());

    // A repeated app name and a retention of 0 days both survive the round trip.
    Settings custom{true, true, {"a.exe", "a.exe"}, "", 0};
    EXPECT_EQ(parse_settings(serialize_settings(custom)), custom);  // values are not checked beyond type
    auto seven = parse_settings(std::string_view(R"({"paused":false,"excludedApps":[],"retentionDays":7})"));
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->retention_days, 7u);
}

TEST(HistoryQuery, ReadingRules) {
    auto empty = query_from("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, HistoryQuery{});
    EXPECT_EQ(empty->filter, "all");

    // A null source reads as absent, unlike text and filter, whose nulls are refused below. The
    // limit 0 is kept as given and not replaced by a default.
    auto full =
        query_from(R"({"text":"a","filter":"saved","source":null,"device":"d","before":[5,"id"],"limit":0})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_FALSE(full->source);
    EXPECT_EQ(full->device, "d");
    EXPECT_EQ(full->before, (HistoryCursor{5, "id"}));
    EXPECT_EQ(full->limit, 0u);

    // The cursor rows show that "before" needs exactly two elements, an integer and then a string.
    struct Case {
        std::string_view id, text;
    } failures[] = {
        {"text-null", R"({"text":null})"},
        {"filter-null", R"({"filter":null})"},
        {"before-one", R"({"before":[1]})"},
        {"before-three", R"({"before":[1,"a","b"]})"},
        {"before-swapped", R"({"before":["a",1]})"},
        {"before-float", R"({"before":[1.5,"a"]})"},
        {"limit-negative", R"({"limit":-1})"},
        {"limit-fraction", R"({"limit":2.5})"},
        {"not-object", R"(["a"])"},
    };
    for (const auto& c : failures) EXPECT_FALSE(query_from(c.text)) << c.id;
}

}  // namespace
}  // namespace quorvel
