// The paste on a bare fake world (no program runs, so only the paste sleeps on the clock): every
// check with its reason, the waits for the focus and the keys, and what is typed.
#include "clipboard/paste.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::clipboard {
namespace {

using platform::Key;
using platform::KeyStroke;
using platform::WindowId;
using platform::fake::FakeWindowSystem;
using Duration = platform::Clock::Duration;
using namespace std::chrono_literals;

// The window ids and process ids are arbitrary but distinct, so a mix-up of windows shows in the
// results.
constexpr WindowId panel = 5;
constexpr WindowId paste_editor = 77;
constexpr WindowId other = 88;
constexpr platform::ProcessId paste_editor_process = 900;
constexpr platform::ProcessId other_process = 901;

// The flag is false for a press and true for a release; the modifier encloses the key.
const std::vector<KeyStroke> ctrl_v{
    {Key::control, false}, {Key::v, false}, {Key::v, true}, {Key::control, true}};

// The sleeps a paste is expected to make: one of 10 ms for each round spent waiting for focus or
// keys, then the 20 ms settling pause. pauses(25) stands for 270 ms in all. Without `settle` it
// describes a paste that gave up inside the focus loop.
std::vector<Duration> pauses(int rounds, bool settle = true) {
    std::vector<Duration> out(std::size_t(rounds), 10ms);
    if (settle) out.push_back(20ms);
    return out;
}

// The panel of the program in front, an editor to paste into and another application's window.
struct Scene {
    Scene() {
        world.windows.add_window(panel, FakeWindowSystem::own_process);
        world.windows.add_window(paste_editor, paste_editor_process);
        world.windows.add_window(other, other_process);
        world.windows.focus(panel);
        // Lets paste() sleep on the test's own thread with nothing else moving the clock.
        world.clock.set_auto_advance(true);
        // Stands for the program's own write: paste_to_target accepts it as long as the sequence
        // number stays the same.
        own_write = world.clipboard.sequence_number();
    }

    // Reads target and own_write at the time of the call, so a case can change either beforehand.
    // An empty string means pasted.
    std::string paste() {
        PastePort port{world.clipboard, world.windows, world.clock};
        auto pasted = paste_to_target(port, target, own_write);
        return pasted ? "" : pasted.error().message;
    }

    // Pastes on a thread of its own and does `meanwhile` while the paste sleeps for the first time.
    std::string paste_changing_during_first_pause(const std::function<void()>& meanwhile) {
        // With automatic advance off, the first sleep holds the pasting thread until the clock is
        // moved below.
        world.clock.set_auto_advance(false);
        std::string reason;
        std::thread pasting([&] { reason = paste(); });
        // Once the paste sleeps, its opening checks and the activation are behind it, so
        // `meanwhile` can only be noticed by the later checks.
        EXPECT_TRUE(world.clock.wait_for_sleepers(1));
        meanwhile();
        // Automatic advance comes back before the jump, so later sleeps need no further help. One
        // second covers the pending pause, whether it is 10 or 20 ms.
        world.clock.set_auto_advance(true);
        world.clock.advance(1s);
        pasting.join();
        // The join makes the other thread's write to `reason` visible here.
        return reason;
    }

    Duration now() { return world.clock.monotonic_now(); }

    platform::fake::FakeWorld world;
    PasteTarget target{paste_editor, paste_editor_process};
    std::optional<platform::ClipboardSequence> own_write;
};

TEST(Paste, ChecksWaitsAndKeys) {
    struct Case {
        std::string id;
        std::function<void(Scene&)> arrange;
        std::string_view reason;  // empty: pasted
        std::vector<Duration> sleeps;
        WindowId front;  // the window in front afterwards
        // 0 when refused before typing, 1 for a full paste, 2 when a partly accepted call is
        // followed by the releasing one.
        std::size_t send_calls;
    };
    // The sleeps show how far each paste got. A refusal by the opening checks or the activation
    // has none. A focus that never arrives uses all 20 focus rounds, finds no key held, settles
    // and then fails the final check. Ctrl held for 250 ms is seen down at 0, 10, up to 240 ms,
    // which makes 25 rounds.
    const Case cases[] = {
        {"the panel in front", [](Scene&) {}, "", pauses(0), paste_editor, 1},
        {"the target already in front", [](Scene& t) { t.world.windows.focus(paste_editor); }, "", pauses(0),
         paste_editor, 1},
        {"a minimised target", [](Scene& t) { t.world.windows.minimize(paste_editor); }, "", pauses(0),
         paste_editor, 1},
        {"no own write", [](Scene& t) { t.own_write.reset(); }, paste_text::clipboard_changed, {}, panel, 0},
        {"own write 0", [](Scene& t) { t.own_write = 0; }, paste_text::clipboard_changed, {}, panel, 0},
        {"written over",
         [](Scene& t) { t.world.clipboard.copy_text(u"someone else"); },
         paste_text::clipboard_changed,
         {},
         panel,
         0},
        {"no target", [](Scene& t) { t.target = {}; }, paste_text::target_gone, {}, panel, 0},
        {"target closed",
         [](Scene& t) { t.world.windows.close_window(paste_editor); },
         paste_text::target_gone,
         {},
         panel,
         0},
        {"handle reused by another process",
         [](Scene& t) {
             // The same window id exists again, so is_window alone would accept it; the differing
             // process id gives the reuse away.
             t.world.windows.close_window(paste_editor);
             t.world.windows.add_window(paste_editor, other_process);
         },
         paste_text::target_gone,
         {},
         panel,
         0},
        {"another application in front",
         [](Scene& t) { t.world.windows.focus(other); },
         paste_text::focus_moved,
         {},
         other,
         0},
        {"activation refused",
         [](Scene& t) { t.world.windows.refuse_foreground(true); },
         paste_text::not_activated,
         {},
         panel,
         0},
        {"the focus never arrives", [](Scene& t) { t.world.windows.ignore_foreground_requests(true); },
         paste_text::state_changed, pauses(20), panel, 0},
        {"Ctrl held for 250 ms", [](Scene& t) { t.world.windows.hold_key(Key::control, t.now() + 250ms); },
         "", pauses(25), paste_editor, 1},
        {"Ctrl and Shift held throughout",
         [](Scene& t) {
             // These keys outlast all 30 key rounds, and the check after the settling pause
             // refuses. The target is already in front by then, because activation comes before
             // the wait for keys.
             t.world.windows.hold_key(Key::control);
             t.world.windows.hold_key(Key::shift);
         },
         paste_text::state_changed, pauses(30), paste_editor, 0},
        {"the right Windows key held throughout",
         [](Scene& t) { t.world.windows.hold_key(Key::right_super); }, paste_text::state_changed, pauses(30),
         paste_editor, 0},
        {"V held for 10 ms", [](Scene& t) { t.world.windows.hold_key(Key::v, t.now() + 10ms); }, "",
         pauses(1), paste_editor, 1},
        {"input refused after 2 strokes", [](Scene& t) { t.world.windows.limit_accepted_keys(2); },
         paste_text::input_refused, pauses(0), paste_editor, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each case gets a new world, since arranging and pasting both change it.
        Scene t;
        c.arrange(t);
        // Clears the record after arranging, so only sleeps of the paste itself are compared.
        t.world.clock.clear_sleeps();
        EXPECT_EQ(t.paste(), c.reason);
        EXPECT_EQ(t.world.clock.sleeps(), c.sleeps);
        EXPECT_EQ(t.world.windows.foreground_window(), c.front);
        // With 2 strokes accepted, the first call presses Ctrl and V and the second releases both.
        // Together they equal a complete Ctrl+V, so the number of calls is what tells the two
        // apart.
        EXPECT_EQ(t.world.windows.send_calls(), c.send_calls);
        // Whatever was typed ends with V and Ctrl released.
        EXPECT_EQ(t.world.windows.sent_keys(), c.send_calls == 0 ? std::vector<KeyStroke>{} : ctrl_v);
        // This matters for the minimised case, where the target must be restored as well as
        // focused.
        if (c.front == paste_editor) {
            EXPECT_FALSE(t.world.windows.is_minimized(paste_editor));
        }
    }
}

// In a terminal Ctrl+V types a control character for the shell: it pastes with Shift+Insert from
// the primary selection, which gets our write first.
TEST(Paste, ATerminalGetsShiftInsertWithTheWriteAsThePrimarySelection) {
    const std::vector<KeyStroke> shift_insert{
        {Key::shift, false}, {Key::insert, false}, {Key::insert, true}, {Key::shift, true}};
    struct Case {
        std::string id;
        std::function<void(Scene&)> arrange;
        std::string_view reason;  // empty: pasted
        std::vector<KeyStroke> sent;
        // Also true when the input is refused, because the offer comes before the first stroke.
        bool offered;  // the write became the primary selection
    };
    // A refused offer returns before send_keys, so no strokes are expected. An overwritten
    // clipboard already fails the first check, before the kind of window is asked for.
    const Case cases[] = {
        {"pasted", [](Scene&) {}, "", shift_insert, true},
        {"input refused after 2 strokes",
         [](Scene& t) { t.world.windows.limit_accepted_keys(2); },
         paste_text::input_refused,
         {{Key::shift, false}, {Key::insert, false}, {Key::insert, true}, {Key::shift, true}},
         true},
        {"the primary selection refused",
         [](Scene& t) { t.world.clipboard.failures().fail("offer_as_primary"); },
         paste_text::changed_while_waiting,
         {},
         false},
        {"written over before the paste",
         [](Scene& t) { t.world.clipboard.copy_text(u"someone else"); },
         paste_text::clipboard_changed,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Scene t;
        t.world.clipboard.copy_text(u"echo pasted");
        // The copy above changed the sequence number, so the one taken by Scene would be refused
        // as outdated.
        t.own_write = t.world.clipboard.sequence_number();
        t.world.windows.set_paste_keys(paste_editor, platform::PasteKeys::shift_insert);
        // Arranging comes last, so the copy in the overwriting case lands after own_write was
        // taken.
        c.arrange(t);
        EXPECT_EQ(t.paste(), c.reason);
        EXPECT_EQ(t.world.windows.sent_keys(), c.sent);
        if (c.offered) {
            EXPECT_EQ(t.world.clipboard.primary(), t.world.clipboard.contents());
        } else {
            EXPECT_FALSE(t.world.clipboard.primary());
        }
    }

    Scene editor;  // any other window keeps Ctrl+V and the primary selection as it was
    EXPECT_EQ(editor.paste(), "");
    EXPECT_EQ(editor.world.windows.sent_keys(), ctrl_v);
    EXPECT_FALSE(editor.world.clipboard.primary());
}

// Which pause comes first decides what is tested: the settling pause when activation works at
// once, a focus round when the request is ignored.
TEST(Paste, ChangesDuringTheWaits) {
    {
        // The target gets the focus at once and no key is held, so the copy happens during the
        // settling pause and the second comparison of sequence numbers catches it.
        Scene t;
        EXPECT_EQ(t.paste_changing_during_first_pause([&] { t.world.clipboard.copy_text(u"meanwhile"); }),
                  paste_text::changed_while_waiting);
    }
    {
        Scene t;
        // Keeps the panel in front, so the first sleep is a focus round. The other window is then
        // neither the target, nor the one in front before, nor ours, and the next round refuses.
        t.world.windows.ignore_foreground_requests(true);
        EXPECT_EQ(t.paste_changing_during_first_pause([&] { t.world.windows.focus(other); }),
                  paste_text::focus_moved);
        // One round of 10 ms and no settling pause: the refusal came from inside the focus loop.
        EXPECT_EQ(t.world.clock.sleeps(), pauses(1, false));
    }
    {
        Scene t;
        EXPECT_EQ(t.paste_changing_during_first_pause([&] {
            // The id passes to another process during the settling pause. Clipboard and foreground
            // window still match afterwards, so only the process id read after that pause can
            // reveal the change.
            t.world.windows.close_window(paste_editor);
            t.world.windows.add_window(paste_editor, other_process);
            t.world.windows.focus(paste_editor);
        }),
                  paste_text::state_changed);
        EXPECT_EQ(t.world.windows.send_calls(), 0u);
    }
}

}  // namespace
}  // namespace quorvel::desktop::clipboard
