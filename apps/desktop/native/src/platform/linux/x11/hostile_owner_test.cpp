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
constexpr std::size_t kCap = 64 * 1024;
// The limits of a read. Only the one limit a case is about is short, and only where the owner's
// misbehaviour alone decides the outcome (it never answers, or never sends the next chunk): every
// other limit is long enough for a loaded machine, so an owner that is merely late on it never
// ends in another error than the case's own.
constexpr ReadLimits kPatient{5000ms, 5000ms, 20000ms, kCap};
constexpr ReadLimits with_answer(std::chrono::milliseconds answer) {
    return {answer, kPatient.step_timeout, kPatient.total_timeout, kCap};
}
constexpr ReadLimits with_step(std::chrono::milliseconds step) {
    return {kPatient.answer_timeout, step, kPatient.total_timeout, kCap};
}
// The trickling owner sends a byte 50 ms after each one is taken, so this step limit leaves it
// forty times the time it needs and only the total limit can end it.
constexpr ReadLimits kTrickle{5000ms, 2000ms, 4000ms, kCap};

struct HostileCase {
    std::string_view id;
    Misbehaviour how;
    X11ErrorCode expected;
    ReadLimits limits = kPatient;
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

        auto data = clipboard_->read_target("UTF8_STRING", c.limits);
        if (data) {
            auto block = format_from_target(format_name::unicode_text, "UTF8_STRING", *data, 1 << 20);
            data = block ? std::move(block) : std::unexpected(block.error());
        }
        ASSERT_FALSE(data) << c.id;
        EXPECT_EQ(data.error().code, c.expected) << c.id << ": got " << name_of(data.error().code);
        // Ended by the reader's limit, not left hanging until the caller gave up on the clipboard's
        // thread.
        EXPECT_NE(data.error().detail, "the clipboard thread did not answer") << c.id;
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
        HostileCase{"silent", Misbehaviour::silent, X11ErrorCode::no_answer, with_answer(150ms)},
        HostileCase{"refuses", Misbehaviour::refuses, X11ErrorCode::refused},
        HostileCase{"other_property", Misbehaviour::other_property, X11ErrorCode::wrong_property},
        HostileCase{"unset_property", Misbehaviour::unset_property, X11ErrorCode::wrong_property},
        HostileCase{"other_target", Misbehaviour::other_target, X11ErrorCode::mismatched_answer},
        HostileCase{"sixteen_bit", Misbehaviour::sixteen_bit, X11ErrorCode::wrong_type},
        HostileCase{"garbage_text", Misbehaviour::garbage_text, X11ErrorCode::invalid_text},
        HostileCase{"huge", Misbehaviour::huge, X11ErrorCode::too_large},
        HostileCase{"incr_huge", Misbehaviour::incr_huge, X11ErrorCode::too_large},
        HostileCase{"incr_silent", Misbehaviour::incr_silent, X11ErrorCode::stalled, with_step(150ms)},
        HostileCase{"incr_flood", Misbehaviour::incr_flood, X11ErrorCode::too_large},
        HostileCase{"incr_trickle", Misbehaviour::incr_trickle, X11ErrorCode::too_slow, kTrickle},
        HostileCase{"incr_dies", Misbehaviour::incr_dies, X11ErrorCode::owner_gone}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(ClipboardTest, TargetsThatDoNotExistAreDropped) {
    const auto before = clipboard_->state().counter;
    ScriptedOwner owner(session_->display(), Misbehaviour::garbage_targets);
    wait_for_owner(before, ClipboardOwner::Kind::foreign);
    auto targets = clipboard_->read_targets(kPatient);
    ASSERT_TRUE(targets) << targets.error().detail;
    EXPECT_EQ(*targets, std::vector<std::string>{"UTF8_STRING"});
}

}  // namespace
}  // namespace quorvel::x11
