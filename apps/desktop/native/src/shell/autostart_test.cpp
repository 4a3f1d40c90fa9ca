/*
 * Drives the start-at-login read, write and repair against a fake store that holds the value as
 * raw bytes. Expected values are built with the same byte encoder as the stored ones, so a
 * comparison covers encoding, quotes and terminator at once. The read and write tests talk to the
 * fake directly; the repair tests start a whole desktop and look at what start-up left in its
 * store. Failures are injected by naming the platform call that should fail, and must be set
 * before the operation under test runs.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/fake/fake_services.hpp"
#include "shell/tray.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::shell {
namespace {

using platform::fake::FakeStartAtLogin;
using namespace std::string_view_literals;

// The path inside `canonical`. The repair tests set no executable of their own and still expect
// `canonical`, so this text has to equal the path the fake desktop reports by default.
constexpr std::string_view exe = "/opt/quorvel/bin/quorvel";

// The value as the system stores it: UTF-16LE units and a terminating zero unit.
Bytes stored(std::u16string_view text, bool terminated = true) {
    // Each unit is split by hand, low byte first, so the bytes don't depend on the byte order of
    // the machine running the test.
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(std::uint8_t(unit & 0xff));
        bytes.push_back(std::uint8_t(unit >> 8));
    }
    // The terminator is one whole unit, hence two bytes. Leaving it out gives a value whose end is
    // known only from its size.
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// 26 units for the quoted path and 13 for the argument make 39 units, which with the terminator is
// 80 bytes.
const Bytes canonical = stored(u"\"/opt/quorvel/bin/quorvel\" --background");

// The canonical value followed by zero bytes up to `size`.
Bytes padded(std::size_t size) {
    // Meant for sizes of at least the canonical 80 bytes; a smaller one would cut the text. The
    // added zeros don't change the answer, since the text ends at the first zero unit, so only the
    // size limit is tested.
    Bytes bytes = canonical;
    bytes.resize(size, 0);
    return bytes;
}

// The result has two levels: the outer test asks whether the read worked, the dereferenced value
// whether the setting is on. Folding both into one text lets a table row expect either an error or
// an answer.
std::string outcome(const Result<bool>& on) {
    if (!on) return "error: " + on.error().message;
    return *on ? "on" : "off";
}

TEST(ReadAutostartTest, OnlyTheQuotedRunningExecutableCountsAsOn) {
    struct Case {
        const char* id;
        std::optional<Bytes> value;
        const char* expected;
    };
    // The row with an inner zero needs the `sv` literal: a plain literal would be measured up to
    // that zero and lose the rest. The two size rows fix the limit: 65,536 bytes are still read,
    // one unit more is off and not an error. Malformed text differs from a mere mismatch: the lone
    // surrogate is an error.
    const std::vector<Case> cases{
        {"absent", std::nullopt, "off"},
        {"canonical", canonical, "on"},
        {"without_argument", stored(u"\"/opt/quorvel/bin/quorvel\""), "on"},
        {"other_case", stored(u"\"/OPT/Quorvel/BIN/quorvel\" --BackGround"), "on"},
        {"no_terminator", stored(u"\"/opt/quorvel/bin/quorvel\"", false), "on"},
        {"odd_size",
         [] {
             // 26 units give 52 bytes and the extra one makes 53. The half unit left at the end
             // must be ignored, not spoil the match.
             Bytes b = stored(u"\"/opt/quorvel/bin/quorvel\"", false);
             b.push_back(0);
             return b;
         }(),
         "on"},
        {"text_ends_at_first_zero", stored(u"\"/opt/quorvel/bin/quorvel\"\0 --verbose"sv), "on"},
        {"unquoted", stored(u"/opt/quorvel/bin/quorvel --background"), "off"},
        {"another_argument", stored(u"\"/opt/quorvel/bin/quorvel\" --background --verbose"), "off"},
        {"argument_without_space", stored(u"\"/opt/quorvel/bin/quorvel\"--background"), "off"},
        {"another_executable", stored(u"\"/opt/old/quorvel\" --background"), "off"},
        {"only_the_terminator", stored(u""), "off"},  // 2 bytes
        {"oversized", Bytes(70'000, 'a'), "off"},
        {"largest_size_read", padded(65'536), "on"},
        {"one_unit_too_large", padded(65'538), "off"},
        {"unpaired_surrogate", stored(u"\"/opt/\xd800quorvel\""), "error: 开机启动路径无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        FakeStartAtLogin login;
        login.set_executable(std::string(exe));
        login.set_stored(c.value);
        EXPECT_EQ(outcome(read_autostart(login)), c.expected);
        EXPECT_EQ(login.stored(), c.value) << "reading changes nothing";
    }
}

// The two paths differ in Q against q, which folds, and in é against É, which doesn't. The
// accented letter alone therefore turns the answer to off.
TEST(ReadAutostartTest, OnlyAsciiLettersFoldAndFailuresKeepTheirTexts) {
    FakeStartAtLogin login;
    login.set_executable("/opt/Quorvél/quorvel");
    login.set_stored(stored(u"\"/opt/quorvÉl/quorvel\""));
    EXPECT_EQ(outcome(read_autostart(login)), "off");

    struct Case {
        const char* failing;
        const char* expected;
    };
    // Each row breaks a different step of the read, and the text tells which: the size query, the
    // fetch of the bytes, or the lookup of the executable's path, whose own message passes through
    // unchanged.
    for (const Case& c : {Case{"value_size", "error: 无法读取开机启动设置"},
                          Case{"read_value", "error: 无法读取开机启动路径"},
                          Case{"executable_path", "error: fake executable_path failed"}}) {
        SCOPED_TRACE(c.failing);
        FakeStartAtLogin failing;
        // A value has to be present here, because an absent one is answered with off and would
        // hide the failures of the later steps.
        failing.set_stored(canonical);
        failing.failures().fail(c.failing);
        EXPECT_EQ(outcome(read_autostart(failing)), c.expected);
    }
}

TEST(WriteAutostartTest, WritesTheCanonicalValueOrDeletesIt) {
    FakeStartAtLogin login;
    // The space in the path shows why the quotes matter: without them the path would run into the
    // argument that follows it.
    login.set_executable("/opt/new place/quorvel");
    login.set_stored(stored(u"\"/opt/old/quorvel\" --background"));
    ASSERT_TRUE(write_autostart(login, true));
    EXPECT_EQ(login.stored(), stored(u"\"/opt/new place/quorvel\" --background"));
    // Reads back what was just written, so the two operations can't drift apart in quoting or
    // encoding.
    EXPECT_EQ(outcome(read_autostart(login)), "on");

    ASSERT_TRUE(write_autostart(login, false));
    EXPECT_EQ(login.stored(), std::nullopt);
    EXPECT_TRUE(write_autostart(login, false)) << "a missing value counts as deleted";
}

TEST(WriteAutostartTest, FailedWritesLeaveTheValueAsItWas) {
    struct Case {
        const char* failing;
        bool enabled;
        const char* message;
    };
    // Only the failure to open keeps the system's message; the later steps share one text. The
    // last row disables the setting, since deletion is reached on that path alone.
    const std::vector<Case> cases{
        {"open_for_writing", true, "fake open_for_writing failed"},  // the system's own text
        {"executable_path", true, "无法保存开机启动设置"},
        {"set_value", true, "无法保存开机启动设置"},
        {"delete_value", false, "无法保存开机启动设置"},
    };
    // Names another executable and lacks the argument, so both a stray write and a stray deletion
    // would show up in the comparison.
    const Bytes old = stored(u"\"/opt/old/quorvel\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeStartAtLogin login;
        login.set_stored(old);
        login.failures().fail(c.failing);
        auto written = write_autostart(login, c.enabled);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(login.stored(), old);
    }

    FakeStartAtLogin undecodable;
    // The byte 0xff can't occur in UTF-8, so this path has no UTF-16 form to store. The write must
    // fail before it touches the store, which stays without a value.
    undecodable.set_executable("/opt/\xff/quorvel");
    auto written = write_autostart(undecodable, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "无法保存开机启动设置");
    EXPECT_EQ(undecodable.stored(), std::nullopt);
}

// Start-up rewrites a value that is on into its canonical form and leaves every other one alone.
TEST(AutostartRepairTest, StartUpRewritesOnlyAValueThatIsOn) {
    struct Case {
        const char* id;
        std::optional<Bytes> before;
        std::optional<Bytes> after;
    };
    // Well formed but for another executable, so it reads as off. Start-up must not take over an
    // entry that belongs to a different installation.
    const Bytes other = stored(u"\"/opt/other/quorvel\" --background");
    const std::vector<Case> cases{
        {"absent", std::nullopt, std::nullopt},
        {"without_argument", stored(u"\"/opt/quorvel/bin/quorvel\""), canonical},
        {"other_case", stored(u"\"/OPT/QUORVEL/bin/quorvel\" --background"), canonical},
        {"another_executable", other, other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        testing::Desktop desk;
        // Set before the start, because the repair runs as part of it.
        desk.world().start_at_login.set_stored(c.before);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}));
        EXPECT_EQ(desk.world().start_at_login.stored(), c.after);
    }
}

TEST(AutostartRepairTest, AFailedRewriteOnlySetsTheLastError) {
    testing::Desktop desk;
    auto& login = desk.world().start_at_login;
    // On but without the argument: a value already off would give the repair nothing to rewrite,
    // and the injected failure would not be reached.
    const Bytes old = stored(u"\"/opt/quorvel/bin/quorvel\"");
    login.set_stored(old);
    login.failures().fail("set_value");
    ASSERT_TRUE(desk.start({"quorvel", "--background"})) << "start-up goes on";
    EXPECT_EQ(login.stored(), old);

    // Start-up's later steps overwrite the last error; the repair's own outcome, once more:
    auto last_error = [&] { return (*desk.state().runtime->lock())->last_error; };
    (*desk.state().runtime->lock())->last_error.reset();
    // The first failure left the old value in place and `set_value` still fails, so this call
    // meets the same situation again. The error was cleared just before, within a statement that
    // also released the lock, so the text found next can only come from this call.
    repair_autostart(desk.app());
    EXPECT_EQ(last_error(), "开机启动命令更新失败，可在设置中重新开启");

    // A failed read is ignored.
    (*desk.state().runtime->lock())->last_error.reset();
    // Now the read fails before any rewrite is considered. With the error cleared first, finding
    // none afterwards proves that the repair recorded nothing.
    login.failures().fail("value_size");
    repair_autostart(desk.app());
    EXPECT_EQ(last_error(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::desktop::shell
