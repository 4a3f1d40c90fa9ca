/*
 * Pins down the JSON form of the cloud records from both sides: the exact text written, the values
 * read, and the inputs refused. Most reading tests are tables whose cases run under SCOPED_TRACE,
 * so a failure shows the case name. Several tests feed the written text back into the parser and
 * compare whole records, which catches a key changed on one side only.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorvel/model/cloud_records.hpp"

namespace quorvel {
namespace {

constexpr std::string_view environment = "quorvel-sync-prod:main-7c41e2b9:v3-2026121601";

// Builds a secrets object with its required members filled. `tail` lands directly after the
// environment member and before the closing brace, so a tail with members must begin with a comma,
// as in ,"key":"k".
std::string secrets_json(std::string_view tail) {
    return R"({"cookie":"a.session_token=x","owner":"o","email":"e@x","enabled":true,"device":"d",)"
           R"("environment":")" +
           std::string(environment) + "\"" + std::string(tail) + "}";
}

TEST(CloudRecords, SecretsReadWithTheirOptionalMembers) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> key;
        std::optional<TemporaryGrant> temporary;
    };
    // Expected for the grant without a transport version: the missing member reads as 0. The
    // expiry of -5 shows that negative times are accepted.
    const TemporaryGrant grant{"g", "t", "s", -5, 0};
    const std::vector<Case> cases{
        {"both missing", secrets_json(""), std::nullopt, std::nullopt},
        {"both null", secrets_json(R"(,"key":null,"temporary":null)"), std::nullopt, std::nullopt},
        {"grant without transport version",
         secrets_json(R"(,"key":"k","temporary":{"id":"g","token":"t","signingSecret":"s","expiresAt":-5})"),
         "k", grant},
        {"unknown keys of any value are skipped",
         secrets_json(R"(,"extra":{"a":[1,{"b":null}]},"more":[true])"), std::nullopt, std::nullopt},
        {"grant with unknown members and version 255",
         secrets_json(
             R"(,"temporary":{"x":1,"id":"g","token":"t","signingSecret":"s","expiresAt":-5,"transportVersion":255})"),
         std::nullopt, TemporaryGrant{"g", "t", "s", -5, 255}},
    };
    // Each case is read, compared, written and read again. Unknown members are already gone after
    // the first read, so the second must give an equal record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_secrets(as_bytes(c.json));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->cookie, "a.session_token=x");
        EXPECT_EQ(read->environment, environment);
        EXPECT_TRUE(read->enabled);
        EXPECT_EQ(read->key, c.key);
        EXPECT_EQ(read->temporary, c.temporary);
        // The text returned by serialize_secrets is a temporary, but it lives until the end of
        // this statement, so the byte view into it stays valid while parse_secrets runs.
        auto again = parse_secrets(as_bytes(serialize_secrets(*read)));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *read);
    }
}

// Compares whole texts, so a renamed, reordered or dropped key fails here even if the reader was
// changed in step with the writer.
TEST(CloudRecords, SecretsWriteEveryKeyInOrder) {
    Secrets secrets{"c=v", "o", "e", std::nullopt, false, "d", "env", std::nullopt};
    EXPECT_EQ(serialize_secrets(secrets),
              R"({"cookie":"c=v","owner":"o","email":"e","key":null,"enabled":false,"device":"d",)"
              R"("environment":"env","temporary":null})");
    secrets.key = "k\"\x01";
    // Version 0 equals the reader's default and is still expected in the text.
    secrets.temporary = TemporaryGrant{"g", "t", "s", 9, 0};
    EXPECT_EQ(serialize_secrets(secrets),
              R"({"cookie":"c=v","owner":"o","email":"e","key":"k\"\u0001","enabled":false,"device":"d",)"
              R"("environment":"env","temporary":{"id":"g","token":"t","signingSecret":"s","expiresAt":9,)"
              R"("transportVersion":0}})");
}

// Drops the value and keeps only success or the error, so that readers with different result types
// fit the one std::function<Status()> in the table below.
template <class T>
Status status_of(const Result<T>& read) {
    if (!read) return std::unexpected(read.error());
    return {};
}

// Each refused input with a word its failure must name.
TEST(CloudRecords, ReadersRefuseWhatDoesNotFit) {
    // `named` is searched for inside the message. Searching for an empty string finds it at
    // position 0, so an empty `named` asks only that the read fails.
    struct Case {
        const char* name;
        std::function<Status()> read;
        const char* named;
    };
    // The inner lambda captures the text by value because it runs later, in the loop, when the
    // parameter of the outer lambda no longer exists.
    auto secrets = [](std::string json) {
        return [json] { return status_of(parse_secrets(as_bytes(json))); };
    };
    auto envelope = [](std::string json) { return [json] { return status_of(parse_envelope(json)); }; };
    auto devices = [](std::string json) {
        return [json] { return status_of(parse_connected_device_list(json)); };
    };
    // Left open after the digit 1 on purpose. A tail can add a member and the brace, or extend the
    // number: ".5}" turns the expiry into 1.5.
    const std::string grant_head = R"(,"temporary":{"id":"g","token":"t","signingSecret":"s","expiresAt":1)";
    // The numeric cases sit just past a limit: 256 follows 255, the largest version read above;
    // 4294967296 is 2^32; and 9223372036854775808 is one more than int64 can hold. The envelope
    // version 1.0 is refused although its value is whole, so the written form of the number counts
    // and not only its value. In the isLocal case the first device is complete and the second is
    // not, which shows that one bad element fails the list.
    const std::vector<Case> cases{
        {"owner and device missing", secrets(R"({"cookie":"","email":"","enabled":false,"environment":""})"),
         "owner"},
        {"a key twice", secrets(secrets_json(R"(,"key":null,"key":"k")")), "key"},
        {"an unknown key twice", secrets(secrets_json(R"(,"x":1,"x":2)")), "x"},
        {"not an object", secrets("17"), "Secrets"},
        {"trailing text", secrets(secrets_json("") + " x"), ""},
        {"grant version 256", secrets(secrets_json(grant_head + R"(,"transportVersion":256})")),
         "transportVersion"},
        {"grant without token",
         secrets(secrets_json(R"(,"temporary":{"id":"g","signingSecret":"s","expiresAt":1})")), "token"},
        {"grant expiry as a fraction", secrets(secrets_json(grant_head + ".5}")), "expiresAt"},
        {"envelope with an extra key", envelope(R"({"v":1,"nonce":"n","ciphertext":"c","x":0})"),
         "ciphertext"},
        {"envelope v as a fraction", envelope(R"({"v":1.0,"nonce":"n","ciphertext":"c"})"), "v"},
        {"envelope v negative", envelope(R"({"v":-1,"nonce":"n","ciphertext":"c"})"), "v"},
        {"envelope v too large", envelope(R"({"v":4294967296,"nonce":"n","ciphertext":"c"})"), "v"},
        {"envelope v as a string", envelope(R"({"v":"1","nonce":"n","ciphertext":"c"})"), "v"},
        {"envelope without ciphertext", envelope(R"({"v":1,"nonce":"n"})"), "ciphertext"},
        {"envelope as an array", envelope(R"([1,"n","c"])"), "struct Envelope"},
        {"device without isLocal",
         devices(R"([{"id":"a","name":"n","platform":"p","deviceType":"laptop","isLocal":true},)"
                 R"({"id":"b","name":"n","platform":"p","deviceType":"laptop"}])"),
         "isLocal"},
        {"lastSeen as a number",
         devices(R"([{"id":"a","name":"n","platform":"p","deviceType":"t","isLocal":true,"lastSeen":3}])"),
         "lastSeen"},
        {"temporaryExpiresAt as a string",
         devices(R"([{"id":"a","name":"n","platform":"p","deviceType":"t","isLocal":true,)"
                 R"("temporaryExpiresAt":"1"}])"),
         "temporaryExpiresAt"},
        {"temporaryExpiresAt beyond int64",
         devices(R"([{"id":"a","name":"n","platform":"p","deviceType":"t","isLocal":true,)"
                 R"("temporaryExpiresAt":9223372036854775808}])"),
         "temporaryExpiresAt"},
        {"a list that is an object", devices(R"({"id":"a"})"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status read = c.read();
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(c.named), std::string::npos) << read.error().message;
    }
}

TEST(CloudRecords, EnvelopeKeepsItsVersionForTheOpeningSide) {
    // White space around the object and a key order other than the declared one are both accepted.
    auto read = parse_envelope(R"( {"nonce":"n","ciphertext":"c","v":2} )");
    ASSERT_TRUE(read);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*read, (Envelope{2, "n", "c"}));
    // Written, the version is always 1, keys in declaration order.
    EXPECT_EQ(serialize_envelope(*read), R"({"v":1,"nonce":"n","ciphertext":"c"})");
    // Compares the full message, which lists the accepted members in the order of the reader's
    // Shape.
    auto unknown = parse_envelope(R"({"v":1,"nonce":"n","ciphertext":"c","tag":"t"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown field `tag`, expected `v`, `nonce` or `ciphertext`");
}

TEST(CloudRecords, ProfilesAndDevicesDefaultTheirSystemVersion) {
    // The missing systemVersion leaves the field at its default, and the writer then puts the key
    // out explicitly.
    auto profile = parse_device_profile(as_bytes(R"({"name":"n","platform":"p","deviceType":"tablet"})"));
    ASSERT_TRUE(profile);
    EXPECT_EQ(*profile, (DeviceProfile{"n", "p", "tablet", ""}));
    EXPECT_EQ(serialize_device_profile(*profile),
              R"({"name":"n","platform":"p","deviceType":"tablet","systemVersion":""})");

    // Each device sets a different one of the two optionals, so a mix-up between lastSeen and
    // temporaryExpiresAt would show.
    auto list = parse_connected_device_list(
        R"([{"id":"a","name":"n","platform":"p","deviceType":"t","isLocal":false,"temporaryExpiresAt":-7},)"
        R"({"id":"b","name":"m","platform":"q","deviceType":"u","isLocal":true,"lastSeen":"2026-01-01T00:00:00Z"}])");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Comparing an optional with a plain value is true only if it holds that value, so this also
    // checks that it is set.
    EXPECT_EQ((*list)[0].temporary_expires_at, -7);
    EXPECT_EQ((*list)[0].system_version, "");
    EXPECT_EQ((*list)[1].last_seen, "2026-01-01T00:00:00Z");
    std::string written;
    serialize_connected_device((*list)[0], written);
    EXPECT_EQ(written,
              R"({"id":"a","name":"n","platform":"p","deviceType":"t","systemVersion":"","isLocal":false,)"
              R"("lastSeen":null,"temporaryExpiresAt":-7})");
    // Reads the written list back, including the nulls that stand for the absent optionals.
    auto again = parse_connected_device_list(serialize_connected_device_list(*list));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *list);
    EXPECT_EQ(serialize_connected_device_list({}), "[]");
    EXPECT_EQ(parse_connected_device_list(" [] ")->size(), 0u);
}

TEST(CloudRecords, CommandResults) {
    CloudStatus status;
    status.state = "未登录";
    EXPECT_EQ(encode_cloud_status_response(status),
              R"({"email":null,"enabled":false,"keyReady":false,"state":"未登录","lastError":null,)"
              R"("lastSuccess":null,"connected":false,"historyDownloading":false,"historyError":null,)"
              R"("temporaryExpiresAt":null})");
    // Setting three optionals turns just those nulls into values. The times become bare numbers,
    // and -1 keeps its sign.
    status.email = "a@b";
    status.last_success = 5;
    status.temporary_expires_at = -1;
    EXPECT_EQ(encode_cloud_status_response(status),
              R"({"email":"a@b","enabled":false,"keyReady":false,"state":"未登录","lastError":null,)"
              R"("lastSuccess":5,"connected":false,"historyDownloading":false,"historyError":null,)"
              R"("temporaryExpiresAt":-1})");

    // With no devices given, the local one is still written in full, and the unset error becomes
    // null.
    CloudDeviceList list;
    list.local = {"d", "desk", "Linux", "monitor", "Debian", true, std::nullopt, std::nullopt};
    EXPECT_EQ(
        encode_device_list_response(list),
        R"({"devices":[],"local":{"id":"d","name":"desk","platform":"Linux","deviceType":"monitor",)"
        R"("systemVersion":"Debian","isLocal":true,"lastSeen":null,"temporaryExpiresAt":null},"error":null})");
}

}  // namespace
}  // namespace quorvel
