#include "clipboard/paste.hpp"

#include <string>

namespace quorvel::desktop::clipboard {

namespace {

using platform::Key;
using platform::KeyStroke;
using platform::WindowId;

Status refuse(std::string_view reason) {
    return fail(std::string(reason));
}

bool any_watched_key_held(platform::WindowSystem& windows) {
    for (Key key : watched_keys) {
        if (windows.is_key_down(key)) return true;
    }
    return false;
}

// A window of another application in front, one that is neither `allowed` nor ours.
bool taken_by_another_application(platform::WindowSystem& windows, WindowId window, WindowId allowed) {
    return window != allowed && windows.window_process(window) != windows.own_process_id();
}

}  // namespace

Status paste_to_target(PastePort& port, PasteTarget target,
                       std::optional<platform::ClipboardSequence> own_write) {
    platform::WindowSystem& windows = port.windows;

    if (!own_write || *own_write == 0 || port.clipboard.sequence_number() != *own_write)
        return refuse(paste_text::clipboard_changed);

    const platform::ProcessId process = windows.window_process(target.window);
    if (target.window == platform::no_window || !windows.is_window(target.window) ||
        process != target.process)
        return refuse(paste_text::target_gone);

    // The panel itself (or another window of ours) may still be in front.
    const WindowId before = windows.foreground_window();
    if (taken_by_another_application(windows, before, target.window)) return refuse(paste_text::focus_moved);

    if (windows.is_minimized(target.window)) windows.restore(target.window);
    if (!windows.set_foreground(target.window)) return refuse(paste_text::not_activated);

    for (int round = 0; round < focus_rounds; ++round) {
        const WindowId now = windows.foreground_window();
        if (now == target.window) break;
        if (now != platform::no_window && now != before &&
            windows.window_process(now) != windows.own_process_id())
            return refuse(paste_text::focus_moved);
        port.clock.sleep_for(round_pause);
    }

    for (int round = 0; round < key_rounds && any_watched_key_held(windows); ++round)
        port.clock.sleep_for(round_pause);

    port.clock.sleep_for(settle_pause);
    const platform::ProcessId process_now = windows.window_process(target.window);

    if (port.clipboard.sequence_number() != *own_write) return refuse(paste_text::changed_while_waiting);
    if (windows.foreground_window() != target.window || process_now != target.process ||
        any_watched_key_held(windows))
        return refuse(paste_text::state_changed);

    // A terminal pastes with Shift+Insert, from the primary selection, which must then hold our
    // write as well; anything else pastes the clipboard with Ctrl+V.
    const bool terminal = windows.paste_keys(target.window) == platform::PasteKeys::shift_insert;
    if (terminal && !port.clipboard.offer_as_primary(*own_write))
        return refuse(paste_text::changed_while_waiting);
    const Key modifier = terminal ? Key::shift : Key::control;
    const Key key = terminal ? Key::insert : Key::v;
    const std::array<KeyStroke, 4> strokes{KeyStroke{modifier, false}, KeyStroke{key, false},
                                           KeyStroke{key, true}, KeyStroke{modifier, true}};
    if (windows.send_keys(strokes) == strokes.size()) return {};

    // Part of the strokes may have gone through: nothing may stay logically pressed.
    const std::array<KeyStroke, 2> release{KeyStroke{key, true}, KeyStroke{modifier, true}};
    (void)windows.send_keys(release);
    return refuse(paste_text::input_refused);
}

}  // namespace quorvel::desktop::clipboard
