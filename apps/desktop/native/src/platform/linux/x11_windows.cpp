/*
 * Answers the platform's window questions over one X11 connection that the calls share. A call
 * that needs it takes it from Impl::get(), narrows its window id with x_window() if it has one,
 * and asks the XCB layer. A missing connection, an unusable id and a failed query all end in the
 * same neutral answer. Process lookups by id go through static functions and work without a
 * connection.
 */
#include "platform/linux/x11_windows.hpp"

#include <unicode/utf8.h>

#include <limits>
#include <mutex>
#include <vector>

#include "platform/linux/terminal_windows.hpp"
#include "platform/linux/x11/window_system.hpp"

namespace quorvel::linux_desktop {

namespace {

using platform::Key;
using platform::WindowId;

// X window ids are 32 bits; anything wider names no window.
std::optional<x11::WindowId> x_window(WindowId window) {
    // The range check has to come before the cast, which keeps only the low 32 bits: 0x100000005
    // would otherwise name window 5.
    if (window == platform::no_window || window > std::numeric_limits<x11::WindowId>::max())
        return std::nullopt;
    return static_cast<x11::WindowId>(window);
}

x11::KeyName key_name(Key key) {
    switch (key) {
        case Key::control:
            return x11::KeyName::control;
        case Key::shift:
            return x11::KeyName::shift;
        case Key::alt:
            return x11::KeyName::alt;
        case Key::left_super:
            return x11::KeyName::super_left;
        case Key::right_super:
            return x11::KeyName::super_right;
        case Key::insert:
            return x11::KeyName::insert;
        // Answered by the return after the switch, which also turns a value outside the listed
        // keys into v.
        case Key::v:
            break;
    }
    return x11::KeyName::v;
}

// The path as UTF-8, each byte that is no part of valid UTF-8 becoming U+FFFD.
std::string valid_utf8(const std::string& path) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
    const auto length = static_cast<std::int32_t>(path.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it read and makes c negative when that is ill-formed.
        // The bytes from start to i are therefore the whole character to copy, and "a\xFFb"
        // becomes a, U+FFFD, b.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(path, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

}  // namespace

struct X11Windows::Impl {
    std::string display;
    std::once_flag opened;
    std::unique_ptr<x11::X11WindowSystem> windows;

    x11::X11WindowSystem* get() {
        // Threads that arrive together wait for one open. When open() returns an error, windows
        // stays null and the flag is still spent, so later calls on this object fail at once
        // instead of trying again.
        std::call_once(opened, [this] {
            if (auto made = x11::X11WindowSystem::open(display)) windows = std::move(*made);
        });
        return windows.get();
    }
};

X11Windows::X11Windows(std::string display) : impl_(std::make_unique<Impl>()) {
    impl_->display = std::move(display);
}

X11Windows::~X11Windows() = default;

WindowId X11Windows::foreground_window() {
    auto* w = impl_->get();
    if (!w) return platform::no_window;
    auto active = w->active_window();
    // Two levels are unpacked: the outer one is empty when the query failed, the inner one when no
    // window is active.
    return active && *active ? WindowId{**active} : platform::no_window;
}

platform::ProcessId X11Windows::window_process(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    if (!w || !id) return 0;
    auto process = w->process_of(*id);
    // Zero and negative ids are refused before the cast, so they read as "no process".
    return process && *process > 0 ? static_cast<platform::ProcessId>(*process) : 0;
}

bool X11Windows::is_window(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    if (!w || !id) return false;
    return w->window_exists(*id).value_or(false);
}

WindowId X11Windows::root_owner(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    if (!w || !id) return platform::no_window;
    auto top = w->top_level_of(*id);
    return top ? WindowId{*top} : platform::no_window;
}

bool X11Windows::is_minimized(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    if (!w || !id) return false;
    return w->is_iconic(*id).value_or(false);
}

void X11Windows::restore(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    // There is no result to report through, so a failed restore is dropped here.
    if (w && id) (void)w->restore(*id);
}

bool X11Windows::set_foreground(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    // True means that activate() returned no error; whether the window then got the focus is not
    // checked.
    return w && id && w->activate(*id).has_value();
}

bool X11Windows::is_key_down(Key key) {
    auto* w = impl_->get();
    if (!w) return false;
    // The state is fetched anew for each call, so asking about two keys compares two moments.
    auto state = w->key_state();
    if (!state) return false;
    switch (key) {
        case Key::control:
            return state->control;
        case Key::shift:
            return state->shift;
        case Key::alt:
            return state->alt;
        case Key::left_super:
        case Key::right_super:
            return state->super;
        case Key::v:
            return state->v;
        case Key::insert:
            break;  // not watched
    }
    return false;
}

platform::PasteKeys X11Windows::paste_keys(WindowId window) {
    auto* w = impl_->get();
    auto id = x_window(window);
    if (!w || !id) return platform::PasteKeys::control_v;
    auto names = w->window_class(*id);
    // When the class cannot be read the answer stays Ctrl+V, as for a window that is no terminal.
    if (names && is_terminal_window(names->instance, names->class_name))
        return platform::PasteKeys::shift_insert;
    return platform::PasteKeys::control_v;
}

std::size_t X11Windows::send_keys(std::span<const platform::KeyStroke> strokes) {
    auto* w = impl_->get();
    if (!w) return 0;
    // Press and release are separate events, so the strokes' order is kept. The result is the
    // count that the X layer reports, which a caller can compare with strokes.size().
    std::vector<x11::KeyEvent> events;
    for (const platform::KeyStroke& stroke : strokes)
        events.push_back({key_name(stroke.key), stroke.release});
    auto sent = w->send_keys(events);
    return sent && *sent > 0 ? static_cast<std::size_t>(*sent) : 0;
}

platform::ProcessId X11Windows::own_process_id() {
    return static_cast<platform::ProcessId>(x11::X11WindowSystem::own_process());
}

std::optional<std::string> X11Windows::process_executable(platform::ProcessId process) {
    // An id above the largest pid_t would change its value in the cast below and could name
    // another process.
    if (process == 0 || process > static_cast<platform::ProcessId>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    auto path = x11::X11WindowSystem::executable_of(static_cast<pid_t>(process));
    if (!path) return std::nullopt;
    return valid_utf8(*path);
}

}  // namespace quorvel::linux_desktop
