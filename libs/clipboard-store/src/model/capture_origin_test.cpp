/*
 * Pins down the stored text of a CaptureOrigin, the rules for reading it, and the order between
 * two origins. Refused texts are checked by a word in the message, mostly the member at fault, so
 * the wording around it may change freely.
 */
#include "quorvel/model/capture_origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// The values cover a quote and a line break that need escapes, Chinese text that must stay as it
// is, and a time before 1970.
CaptureOrigin sample() {
    return CaptureOrigin{1, "f\"p", -123, "dev-1", "书房的电脑", "记事本\n", "notepad.exe"};
}

TEST(CaptureOrigin, WritesCompactMembersInOrderAndReadsThemBack) {
    const std::string text = serialize_capture_origin(sample());
    // The text is compared as well as the round trip, since members written in another order would
    // still read back equal.
    EXPECT_EQ(
        text,
        R"({"version":1,"fingerprint":"f\"p","capturedAt":-123,"deviceId":"dev-1","device":"书房的电脑",)"
        R"("source":"记事本\n","sourceId":"notepad.exe"})");
    auto back = parse_capture_origin(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample());
    EXPECT_EQ(parse_capture_origin(as_bytes(text)), back);
}

// Two rows hold more than one fault to fix which is reported. "first-missing-in-order" lacks
// capturedAt and source, and capturedAt comes first in the shape. "text-as-number" has a wrong
// type and also lacks four members, and the wrong type wins.
TEST(CaptureOrigin, ReadingRules) {
    // Leaves out version and capturedAt, so that a row can put its own values in front. The
    // repeated-member row adds a second `device` the same way.
    const std::string members =
        R"("fingerprint":"f","deviceId":"d","device":"n","source":"s","sourceId":"i")";
    struct Case {
        const char* id;
        std::string text;
        const char* failure;  // a word the failure names ("" for any), or nullptr when the text reads
    } cases[] = {
        {"extra-key-skipped", R"({"note":{"a":[1]},"version":1,"capturedAt":5,)" + members + "}", nullptr},
        {"trailing-white-space", R"({"version":1,"capturedAt":5,)" + members + "} \t\r\n", nullptr},
        {"values-not-checked", R"({"version":2,"capturedAt":-9,)" + members + "}", nullptr},
        {"array-of-seven", R"([1,"f",5,"d","n","s","i"])", nullptr},
        {"first-missing-in-order",
         R"({"version":1,"fingerprint":"f","deviceId":"d","device":"n","sourceId":"i"})", "capturedAt"},
        {"repeated-member", R"({"version":1,"capturedAt":5,"device":"x",)" + members + "}", "device"},
        {"version-too-large", R"({"version":4294967296,"capturedAt":5,)" + members + "}", "version"},
        {"version-negative", R"({"version":-1,"capturedAt":5,)" + members + "}", "version"},
        {"time-with-fraction", R"({"version":1,"capturedAt":1.5,)" + members + "}", "capturedAt"},
        {"time-null", R"({"version":1,"capturedAt":null,)" + members + "}", "capturedAt"},
        {"text-as-number", R"({"version":1,"capturedAt":5,"fingerprint":7})", "fingerprint"},
        {"array-of-six", R"([1,"f",5,"d","n","s"])", "7"},
        {"array-of-eight", R"([1,"f",5,"d","n","s","i","x"])", "7"},
        {"not-an-object", R"("origin")", "CaptureOrigin"},
        {"text-after-value", R"({"version":1,"capturedAt":5,)" + members + "} x", ""},
    };
    for (const Case& c : cases) {
        auto origin = parse_capture_origin(c.text);
        if (!c.failure) {
            EXPECT_TRUE(origin) << c.id << ": " << origin.error().message;
            continue;
        }
        // Stops the test if the text was accepted, because error() may be called only on a
        // failure.
        ASSERT_FALSE(origin) << c.id;
        // An empty word is found at position 0 of whatever message there is, so that row asks just
        // for a refusal.
        EXPECT_NE(origin.error().message.find(c.failure), std::string::npos)
            << c.id << ": " << origin.error().message;
    }
    // Both number fields at their limits: the largest uint32 and the smallest int64. One more for
    // the version, 4294967296, is refused in the table above.
    auto boundary =
        parse_capture_origin(R"({"version":4294967295,"capturedAt":-9223372036854775808,)" + members + "}");
    ASSERT_TRUE(boundary) << boundary.error().message;
    EXPECT_EQ(boundary->version, 4294967295u);
    EXPECT_EQ(boundary->captured_at, INT64_MIN);
}

// Only the two fields that take part in the comparison are set; the rest keep their defaults. In
// the last row 'z' is 0x7a and the other id starts with 0xc3, which as a signed char would be
// negative and sort first.
TEST(CaptureOrigin, EarlierByTimeThenByDeviceBytes) {
    auto at = [](std::int64_t time, std::string device) {
        CaptureOrigin origin;
        origin.captured_at = time;
        origin.device_id = std::move(device);
        return origin;
    };
    struct Case {
        const char* id;
        CaptureOrigin a, b;
        bool earlier;
    } cases[] = {
        {"earlier-time", at(99, "z"), at(100, "a"), true},
        {"later-time", at(101, "a"), at(100, "z"), false},
        {"same-time-smaller-device", at(100, "a"), at(100, "b"), true},
        {"same-time-larger-device", at(100, "b"), at(100, "a"), false},
        {"equally-early", at(100, "a"), at(100, "a"), false},
        {"prefix-is-smaller", at(100, "ab"), at(100, "abc"), true},
        // Bytes compare unsigned: a byte above 0x7f is larger than any ASCII byte.
        {"unsigned-bytes", at(100, "z"), at(100, "\xc3\xa9"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(origin_is_earlier(c.a, c.b), c.earlier) << c.id;
}

}  // namespace
}  // namespace quorvel
