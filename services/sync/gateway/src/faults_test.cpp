/*
 * Checks fault rules from their JSON text to their effect on a body, without a running gateway.
 * Parsing is tested with rules that must be read and with bodies that must give a 400. A
 * FaultRules object is then driven by hand through replace(), take(), current() and stop(), where
 * the order of calls is the point, as each changes what the next returns. The body changes are
 * compared byte for byte with expected text.
 */
#include "faults.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

constexpr std::string_view sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";

// Wraps one rule in the outer object and parses it. On failure the test is marked failed and a
// default rule comes back, so the caller's checks go on without reading a missing value.
FaultRule parsed_one(const std::string& rule) {
    auto rules = parse_fault_rules(R"({"rules":[)" + rule + "]}");
    EXPECT_TRUE(rules) << rule << ": " << (rules ? "" : rules.error().message);
    return rules && rules->size() == 1 ? rules->front() : FaultRule{};
}

TEST(FaultsTest, ReadsEachKindOfRule) {
    auto status =
        parsed_one(R"({"path":"/p","action":"head","times":2,"status":503,"body":"{}","delayMs":10})");
    EXPECT_EQ(status.path, "/p");
    EXPECT_EQ(status.action, "head");
    EXPECT_EQ(status.times, 2);
    EXPECT_EQ(status.effect, FaultEffect::status);
    EXPECT_EQ(status.status, 503);
    EXPECT_EQ(status.body, "{}");
    EXPECT_EQ(status.delay_ms, 10);
    EXPECT_FALSE(status.after);

    // A status without a body of its own gets the stock one.
    EXPECT_NE(parsed_one(R"({"path":"/p","status":500})").body.find("INJECTED_FAULT"), std::string::npos);
    // A drop may come after the request ran, unlike the byte faults.
    EXPECT_EQ(parsed_one(R"({"path":"/p","drop":true,"after":true})").effect, FaultEffect::drop);
    auto stall = parsed_one(R"({"path":"/p","stallMs":5000})");
    EXPECT_EQ(stall.effect, FaultEffect::stall);
    EXPECT_EQ(stall.amount, 5000);
    EXPECT_EQ(parsed_one(R"({"path":"/p","truncate":7})").effect, FaultEffect::truncate);
    EXPECT_EQ(parsed_one(R"({"path":"/p","flip":3})").effect, FaultEffect::flip);
    EXPECT_EQ(parsed_one(R"({"path":"/p","oversize":1048577})").amount, 1048577);
    // A delay alone is a complete rule with no effect.
    EXPECT_EQ(parsed_one(R"({"path":"/p","delayMs":100})").effect, FaultEffect::none);
    auto tamper = parsed_one(R"({"path":"/p","action":"part","tamper":"data"})");
    EXPECT_EQ(tamper.effect, FaultEffect::tamper);
    EXPECT_EQ(tamper.member, "data");
    EXPECT_EQ(parsed_one(R"({"path":"/p","shorten":"inline"})").effect, FaultEffect::shorten);
}

TEST(FaultsTest, RefusesRulesThatMeanNothingOrTooMuch) {
    // Wrong in one way per case, so a refusal points at one check. The status 99 and the times 0
    // lie just below their ranges, and tamper-and-flip pairs effects that are read by two
    // different loops.
    struct Case {
        const char* id;
        std::string body;
    } cases[] = {
        {"not-rules", R"({"rule":[]})"},
        {"extra-member", R"({"rules":[],"x":1})"},
        {"no-path", R"({"rules":[{"status":500}]})"},
        {"relative-path", R"({"rules":[{"path":"sync","status":500}]})"},
        {"unknown-member", R"({"rules":[{"path":"/p","statsu":500}]})"},
        {"two-effects", R"({"rules":[{"path":"/p","status":500,"drop":true}]})"},
        {"body-without-status", R"({"rules":[{"path":"/p","body":"x"}]})"},
        {"status-out-of-range", R"({"rules":[{"path":"/p","status":99}]})"},
        {"zero-times", R"({"rules":[{"path":"/p","times":0,"status":500}]})"},
        {"after-a-byte-fault", R"({"rules":[{"path":"/p","truncate":1,"after":true}]})"},
        {"drop-false", R"({"rules":[{"path":"/p","drop":false}]})"},
        {"negative-delay", R"({"rules":[{"path":"/p","delayMs":-1}]})"},
        {"tamper-nothing", R"({"rules":[{"path":"/p","tamper":""}]})"},
        {"shorten-a-number", R"({"rules":[{"path":"/p","shorten":1}]})"},
        {"tamper-and-flip", R"({"rules":[{"path":"/p","tamper":"data","flip":1}]})"},
    };
    for (const auto& c : cases) {
        auto rules = parse_fault_rules(c.body);
        // An assertion, because error() can be read only when parsing failed.
        ASSERT_FALSE(rules) << c.id;
        EXPECT_EQ(rules.error().status, 400) << c.id;
    }
}

TEST(FaultsTest, MatchesPathAndActionAndCountsTimes) {
    FaultRules rules;
    auto parsed = parse_fault_rules(R"({"rules":[
        {"path":"/neondb/rest/v1/rpc/clipboard_sync_v3","action":"vault","times":2,"status":500},
        {"path":"/neondb/rest/v1/rpc/clipboard_sync_v3","drop":true}]})");
    ASSERT_TRUE(parsed);
    rules.replace(*parsed);
    EXPECT_TRUE(rules.wants_action(sync_path));
    EXPECT_FALSE(rules.wants_action("/neondb/auth/token"));

    // The vault rule comes first but names another action, so this request falls through to the
    // drop and uses up none of the two vault times.
    EXPECT_EQ(rules.take(sync_path, "head")->effect, FaultEffect::drop);
    EXPECT_EQ(rules.take(sync_path, "vault")->effect, FaultEffect::status);
    EXPECT_EQ(rules.take(sync_path, "vault")->effect, FaultEffect::status);
    // Used up: the rule after it takes the third vault request.
    EXPECT_EQ(rules.take(sync_path, "vault")->effect, FaultEffect::drop);
    // The drop rule takes any action but still needs its own path.
    EXPECT_FALSE(rules.take("/neondb/auth/token", std::nullopt));
    // An empty set is how faults are switched off.
    rules.replace({});
    EXPECT_FALSE(rules.take(sync_path, "head"));
}

TEST(FaultsTest, ChangesBodiesAsAsked) {
    auto rule = [](FaultEffect effect, std::int64_t amount) {
        FaultRule r;
        r.effect = effect;
        r.amount = amount;
        return r;
    };
    EXPECT_EQ(faulted_body(rule(FaultEffect::truncate, 3), "{\"a\":1}"), "{\"a");
    // An amount beyond the end leaves the body whole instead of padding it.
    EXPECT_EQ(faulted_body(rule(FaultEffect::truncate, 99), "{}"), "{}");
    EXPECT_EQ(faulted_body(rule(FaultEffect::flip, 1), "abc"),
              std::string("a") + static_cast<char>(~'b') + "c");
    // Past the end, the last byte is the one inverted.
    EXPECT_EQ(faulted_body(rule(FaultEffect::flip, 99), "abc"), std::string("ab") + static_cast<char>(~'c'));
    EXPECT_EQ(faulted_body(rule(FaultEffect::oversize, 6), "{}"), "{}    ");
    // A body already longer than the amount is not cut.
    EXPECT_EQ(faulted_body(rule(FaultEffect::oversize, 1), "{}"), "{}");

    auto member = [](FaultEffect effect, std::string name) {
        FaultRule r;
        r.effect = effect;
        r.member = std::move(name);
        return r;
    };
    // The base64 digit from the middle on moves to the next one; the JSON stays whole.
    EXPECT_EQ(faulted_body(member(FaultEffect::tamper, "data"), R"({"data": "AAAAAAAA"})"),
              R"({"data": "AAAABAAA"})");
    // The value is 11 characters long in its escaped form, so the search starts at index 5, on a
    // quote. That and the colon are no base64 digits; the / at index 7 is, and it wraps round to
    // A.
    EXPECT_EQ(faulted_body(member(FaultEffect::tamper, "data"), R"({"data": "{\"v\":/\"}"})"),
              R"({"data": "{\"v\":A\"}"})");
    // The member is missing, so the body comes back unchanged.
    EXPECT_EQ(faulted_body(member(FaultEffect::tamper, "inline"), R"({"data": "AAAA"})"),
              R"({"data": "AAAA"})");
    EXPECT_EQ(faulted_body(member(FaultEffect::shorten, "data"), R"({"a": 1, "data": "ABCDEFGH"})"),
              R"({"a": 1, "data": "ABCD"})");
    // The escaped value has five characters, so two are kept. The cut falls just before the
    // backslash and the whole escape goes with the second half.
    EXPECT_EQ(faulted_body(member(FaultEffect::shorten, "data"), R"({"data": "ab\"c"})"),
              R"({"data": "ab"})");
}

TEST(FaultsTest, StallsEndWhenTheRulesChangeOrTheGatewayStops) {
    FaultRules rules;
    // Ten minutes long, yet the test never waits: it asks current(), the question a waiting
    // request would ask, and no stall is started.
    auto stall = [] {
        FaultRule rule;
        rule.path = "/p";
        rule.effect = FaultEffect::stall;
        rule.amount = 600'000;
        return rule;
    };
    rules.replace({stall()});
    auto taken = rules.take("/p", std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(rules.current(taken->generation));
    // Rules replaced after the take, even before the stall begins, end it: a test that replaces
    // them as soon as it sees the rule taken never waits out the stall.
    rules.replace({stall()});
    // The first set had generation 1, which the taken copy carries; the second set is generation
    // 2, although its rule is the same.
    EXPECT_FALSE(rules.current(taken->generation));

    // Taken again to get a copy of the new set, so that the next change can come from stop()
    // alone.
    taken = rules.take("/p", std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(rules.current(taken->generation));
    rules.stop();
    EXPECT_FALSE(rules.current(taken->generation));
}

}  // namespace
}  // namespace quorvel::sync
