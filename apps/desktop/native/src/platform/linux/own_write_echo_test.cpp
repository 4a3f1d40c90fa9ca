/*
 * Tests the echo check against a scripted clipboard owner, with no X server involved. The first
 * test arms a write and varies what the owner offers; the second keeps the offer the same and
 * moves through prepare, arm and disarm to show when a write counts.
 */
#include "platform/linux/own_write_echo.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace quorvel::linux_desktop {
namespace {

using x11::Bytes;
using x11::X11ErrorCode;

// Builds the offer with the x11 conversions from a stored text block, so the test does not spell
// out the target list itself.
std::vector<x11::TargetData> text_offer(std::string_view text) {
    Bytes block = x11::utf8_to_text_block(x11::as_byte_view(text)).value();
    return x11::targets_from_formats({{x11::format_name::unicode_text, block}}).value();
}

std::vector<x11::TargetData> image_offer(std::string_view png) {
    return x11::targets_from_formats({{x11::format_name::png, x11::as_byte_view(png)}}).value();
}

// An owner that offers these targets; a target mapped to nothing does not answer.
struct ScriptedOwner {
    std::map<std::string, std::optional<std::string>> targets;
    // The byte limit of the latest read, kept so a test can check how much was asked for.
    std::size_t last_cap = 0;

    // Both functions capture `this`, so the owner must stay in place for as long as the reads are
    // used.
    OwnerReads reads() {
        return {[this]() -> x11::X11Result<std::vector<std::string>> {
                    if (targets.empty()) return x11::x11_fail(X11ErrorCode::no_owner);
                    std::vector<std::string> names;
                    for (const auto& [name, data] : targets) names.push_back(name);
                    return names;
                },
                [this](std::string_view target, std::size_t cap) -> x11::X11Result<Bytes> {
                    last_cap = cap;
                    // at() throws for a name that was not offered, so a check that asked for such
                    // a target would fail the test.
                    const auto& data = targets.at(std::string(target));
                    if (!data) return x11::x11_fail(X11ErrorCode::no_answer);
                    // Data over the limit is an error, not a shortened read, so a long text cannot
                    // pass as its own beginning.
                    if (data->size() > cap) return x11::x11_fail(X11ErrorCode::too_large);
                    return Bytes(data->begin(), data->end());
                }};
    }
};

struct EchoCase {
    std::string_view id;
    std::vector<x11::TargetData> written;
    std::map<std::string, std::optional<std::string>> offered;
    bool echo;
};

TEST(OwnWriteEcho, AnOwnerOfferingExactlyOurWriteIsAnEcho) {
    using namespace std::string_literals;
    // The s suffix makes a std::string of the literal's full length; the "abc\0"s case below needs
    // it to keep its zero byte.
    const std::string png = "\x89PNG\r\n\x1a\n-pixels-"s;
    // The refusals come from different steps. "abd" has the right size, so the digest decides;
    // "abc def" fits the 19-byte limit but has 7 bytes instead of 3; the padded text has 3 + 64 +
    // 1 = 68 bytes, so the read itself fails. Where only text is offered for a picture, no PNG
    // target is found and nothing is read.
    const EchoCase cases[] = {
        {"same text", text_offer("copied \xE2\x9C\x93"), {{"UTF8_STRING", "copied \xE2\x9C\x93"}}, true},
        {"same text as plain text only", text_offer("abc"), {{"text/plain", "abc"}}, true},
        {"same text with a trailing zero", text_offer("abc"), {{"UTF8_STRING", "abc\0"s}}, true},
        {"same text beside other targets",
         text_offer("abc"),
         {{"UTF8_STRING", "abc"}, {"text/html", "<b>x</b>"}},
         true},
        {"other text", text_offer("abc"), {{"UTF8_STRING", "abd"}}, false},
        {"our text and more", text_offer("abc"), {{"UTF8_STRING", "abc def"}}, false},
        {"our text longer than it can be",
         text_offer("abc"),
         {{"UTF8_STRING", "abc" + std::string(64, '\0') + "x"}},
         false},
        {"no text target", text_offer("abc"), {{"text/html", "abc"}}, false},
        {"text that never comes", text_offer("abc"), {{"UTF8_STRING", std::nullopt}}, false},
        {"nothing offered", text_offer("abc"), {}, false},
        {"same picture", image_offer(png), {{"image/png", png}, {"UTF8_STRING", "abc"}}, true},
        {"picture encoded again", image_offer(png), {{"image/png", png + "!"}}, false},
        {"only the text of our picture's write", image_offer(png), {{"UTF8_STRING", png}}, false},
    };
    for (const EchoCase& c : cases) {
        OwnWriteEcho echo;
        echo.prepare(c.written);
        echo.arm();
        ScriptedOwner owner{c.offered};
        EXPECT_EQ(offers_our_write(echo, owner.reads()), c.echo) << c.id;
    }
}

TEST(OwnWriteEcho, OnlyAnArmedWriteIsRecognised) {
    ScriptedOwner owner{{{"UTF8_STRING", "abc"}}};
    OwnWriteEcho echo;
    echo.prepare(text_offer("abc"));
    EXPECT_FALSE(offers_our_write(echo, owner.reads())) << "prepared, never owned";
    echo.arm();
    EXPECT_TRUE(offers_our_write(echo, owner.reads()));
    EXPECT_EQ(owner.last_cap, 3u + 16u) << "the read asks for no more than can match";
    echo.disarm();
    EXPECT_FALSE(offers_our_write(echo, owner.reads()));

    // The next write replaces the digest only once it owns the clipboard.
    echo.prepare(text_offer("abc"));
    echo.arm();
    echo.prepare(text_offer("xyz"));
    // Still true, since the owner offers "abc" and that digest stays armed while "xyz" is merely
    // prepared.
    EXPECT_TRUE(offers_our_write(echo, owner.reads()));
    echo.arm();
    // The second arm() put "xyz" in force, so the unchanged "abc" is now foreign.
    EXPECT_FALSE(offers_our_write(echo, owner.reads()));

    // A write with neither text nor picture has nothing to recognise.
    echo.prepare(
        x11::targets_from_formats({{x11::format_name::rtf, x11::as_byte_view("{\\rtf1 a}")}}).value());
    echo.arm();
    // arm() found nothing prepared, so it also ended the recognition of "xyz".
    EXPECT_FALSE(echo.armed());
}

}  // namespace
}  // namespace quorvel::linux_desktop
