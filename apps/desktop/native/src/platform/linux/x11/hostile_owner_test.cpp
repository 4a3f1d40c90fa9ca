// Owners that misbehave: each must give its own error within the reader's limits, and the
// clipboard must read a normal copy afterwards.
#include <gtest/gtest.h>

#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/testing/clipboard_fixture.hpp"
#include "platform/linux/x11/testing/scripted_owner.hpp"

namespace quorvel::x11 {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCap = 64 * 1024;
const ReadLimits kLimits{150ms, 150ms, 600ms, kCap};
// For the well-behaved answers around the hostile one (its target list, the next copy): short limits
// would fail them on a loaded machine.
const ReadLimits kPatient{5000ms, 5000ms, 10000ms, kCap};

struct HostileCase {
    std::string_view id;
    Misbehaviour how;
    X11ErrorCode expected;
    std::chrono::milliseconds limit;  // the reader's limit that must end it
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.id;
}

class HostileOwnerTest : public ClipboardTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileOwnerTest, GivesItsErrorWithinTheLimitAndLaterCopiesAreReadAgain) {
    const HostileCase& c = GetParam();
    {
        const auto before = clipboard_->state().counter;
        ScriptedOwner owner(session_->display(), c.how);
        ASSERT_EQ(wait_for_owner(before, ClipboardOwner::Kind::foreign).owner.window, owner.window());

        auto targets = clipboard_->read_targets(kPatient);
        ASSERT_TRUE(targets) << targets.error().detail;
        EXPECT_EQ(*targets, std::vector<std::string>{"UTF8_STRING"});

        const auto start = Clock::now();
        auto data = clipboard_->read_target("UTF8_STRING", kLimits);
        const auto took = Clock::now() - start;
        if (data) {
            auto block = format_from_target(format_name::unicode_text, "UTF8_STRING", *data, 1 << 20);
            data = block ? std::move(block) : std::unexpected(block.error());
        }
        ASSERT_FALSE(data) << c.id;
        EXPECT_EQ(data.error().code, c.expected) << c.id << ": got " << name_of(data.error().code);
        // Ended by its limit, not left hanging (the margin is for a loaded machine).
        EXPECT_LT(took, c.limit + 5000ms) << c.id;
        // The hostile owner quits here (if it has not already).
    }
    const auto before = clipboard_->state().counter;
    Child xclip = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "after");
    wait_for_owner(before, ClipboardOwner::Kind::foreign);
    auto after = clipboard_->read_target("UTF8_STRING", kPatient);
    ASSERT_TRUE(after) << name_of(after.error().code);
    EXPECT_EQ(std::string(as_text_view(*after)), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Owners, HostileOwnerTest,
    ::testing::Values(
        HostileCase{"silent", Misbehaviour::silent, X11ErrorCode::no_answer, kLimits.answer_timeout},
        HostileCase{"refuses", Misbehaviour::refuses, X11ErrorCode::refused, 0ms},
        HostileCase{"other_property", Misbehaviour::other_property, X11ErrorCode::wrong_property, 0ms},
        HostileCase{"unset_property", Misbehaviour::unset_property, X11ErrorCode::wrong_property, 0ms},
        HostileCase{"other_target", Misbehaviour::other_target, X11ErrorCode::mismatched_answer, 0ms},
        HostileCase{"sixteen_bit", Misbehaviour::sixteen_bit, X11ErrorCode::wrong_type, 0ms},
        HostileCase{"garbage_text", Misbehaviour::garbage_text, X11ErrorCode::invalid_text, 0ms},
        HostileCase{"huge", Misbehaviour::huge, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_huge", Misbehaviour::incr_huge, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_silent", Misbehaviour::incr_silent, X11ErrorCode::stalled, kLimits.step_timeout},
        HostileCase{"incr_flood", Misbehaviour::incr_flood, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_trickle", Misbehaviour::incr_trickle, X11ErrorCode::too_slow,
                    kLimits.total_timeout},
        HostileCase{"incr_dies", Misbehaviour::incr_dies, X11ErrorCode::owner_gone, 0ms}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(ClipboardTest, TargetsThatDoNotExistAreDropped) {
    const auto before = clipboard_->state().counter;
    ScriptedOwner owner(session_->display(), Misbehaviour::garbage_targets);
    wait_for_owner(before, ClipboardOwner::Kind::foreign);
    auto targets = clipboard_->read_targets(kLimits);
    ASSERT_TRUE(targets) << targets.error().detail;
    EXPECT_EQ(*targets, std::vector<std::string>{"UTF8_STRING"});
}

}  // namespace
}  // namespace quorvel::x11
