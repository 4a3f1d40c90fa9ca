/*
 * Simulates windows and keyboard, the tray and global hot keys from plain tables that a test
 * fills. The window system guards its tables with one mutex, so program threads and the test can
 * use it together, and it answers for an unknown window with a neutral value instead of an error.
 * What the program sends is recorded for the test to read back. The tray and the hot keys take no
 * lock around their own state and run the program's handlers directly on the thread that simulates
 * the event, so their calls must not overlap across threads.
 */
#include "platform/fake/fake_desktop.hpp"

namespace quorvel::platform::fake {

WindowId FakeWindowSystem::foreground_window() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

ProcessId FakeWindowSystem::window_process(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.process;
}

bool FakeWindowSystem::is_window(WindowId window) {
    std::lock_guard lock(mutex_);
    return windows_.contains(window);
}

// Follows the owner links upwards: if 3 is owned by 2 and 2 by 1, the answer for 3 is 1.
WindowId FakeWindowSystem::root_owner(WindowId window) {
    std::lock_guard lock(mutex_);
    WindowId current = window;
    // The bound ends the walk when the links form a ring; the result is then whichever window was
    // reached after 64 steps.
    for (int depth = 0; depth < 64; ++depth) {
        auto it = windows_.find(current);
        // An unknown starting window gives no_window, but an owner that is not in the table still
        // counts as the top: 7 owned by an unlisted 9 gives 9.
        if (it == windows_.end()) return depth == 0 ? no_window : current;
        if (it->second.owner == no_window) return current;
        current = it->second.owner;
    }
    return current;
}

bool FakeWindowSystem::is_minimized(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.minimized;
}

void FakeWindowSystem::restore(WindowId window) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window); it != windows_.end()) it->second.minimized = false;
}

bool FakeWindowSystem::set_foreground(WindowId window) {
    std::lock_guard lock(mutex_);
    if (refuse_foreground_ || !windows_.contains(window)) return false;
    // The switch leaves the focus alone while the call still reports success, so a caller has to
    // read foreground_window() to know the outcome.
    if (!ignore_foreground_) foreground_ = window;
    return true;
}

bool FakeWindowSystem::is_key_down(Key key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return false;
    // No end time means held until release_key(). With an end time of 5 s the key is down at 4.9 s
    // and up at exactly 5 s; the entry stays in the map but no longer counts.
    return !it->second || clock_.monotonic_now() < *it->second;
}

PasteKeys FakeWindowSystem::paste_keys(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? PasteKeys::control_v : it->second.paste_keys;
}

std::size_t FakeWindowSystem::send_keys(std::span<const KeyStroke> strokes) {
    std::lock_guard lock(mutex_);
    // Counts calls, including those of which no stroke is accepted.
    ++send_calls_;
    // The limit applies to each call afresh and is not used up. With a limit of 2, a batch of 4
    // records its first two strokes and returns 2.
    std::size_t accepted = accept_limit_ ? std::min(*accept_limit_, strokes.size()) : strokes.size();
    sent_.insert(sent_.end(), strokes.begin(), strokes.begin() + std::ptrdiff_t(accepted));
    return accepted;
}

std::optional<std::string> FakeWindowSystem::process_executable(ProcessId process) {
    std::lock_guard lock(mutex_);
    auto it = executables_.find(process);
    if (it == executables_.end()) return std::nullopt;
    return it->second;
}

void FakeWindowSystem::add_process(ProcessId process, std::string executable) {
    std::lock_guard lock(mutex_);
    executables_[process] = std::move(executable);
}

void FakeWindowSystem::add_window(WindowId window, ProcessId process, WindowId owner) {
    std::lock_guard lock(mutex_);
    // Adding a known id again replaces its whole entry, which un-minimizes it and resets its paste
    // keys.
    windows_[window] = Info{process, owner, false, PasteKeys::control_v};
}

void FakeWindowSystem::set_paste_keys(WindowId window, PasteKeys keys) {
    std::lock_guard lock(mutex_);
    // Call this after add_window(), which would put the keys back to Ctrl+V.
    windows_[window].paste_keys = keys;
}

void FakeWindowSystem::close_window(WindowId window) {
    std::lock_guard lock(mutex_);
    windows_.erase(window);
    // Keeps the focus from naming a window that is gone. Windows owned by the closed one keep
    // their owner link.
    if (foreground_ == window) foreground_ = no_window;
}

void FakeWindowSystem::focus(WindowId window) {
    std::lock_guard lock(mutex_);
    // Sets the focus as the user would, so the refuse and ignore switches for the program's
    // requests do not apply.
    foreground_ = window;
}

void FakeWindowSystem::minimize(WindowId window) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window); it != windows_.end()) it->second.minimized = true;
}

void FakeWindowSystem::refuse_foreground(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_foreground_ = refuse;
}

void FakeWindowSystem::ignore_foreground_requests(bool ignore) {
    std::lock_guard lock(mutex_);
    ignore_foreground_ = ignore;
}

void FakeWindowSystem::hold_key(Key key, std::optional<Clock::Duration> until) {
    std::lock_guard lock(mutex_);
    // `until` is a point on the monotonic clock, not a length of time. A new hold replaces the
    // earlier one for the same key.
    held_[key] = until;
}

void FakeWindowSystem::release_key(Key key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
}

void FakeWindowSystem::limit_accepted_keys(std::optional<std::size_t> limit) {
    std::lock_guard lock(mutex_);
    accept_limit_ = limit;
}

std::vector<KeyStroke> FakeWindowSystem::sent_keys() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t FakeWindowSystem::send_calls() const {
    std::lock_guard lock(mutex_);
    return send_calls_;
}

// Both early exits leave spec_ untouched, so after a first create() that shows nothing, choose()
// and click() have no effect. A further successful create() replaces the icon and its handlers.
Result<TrayCreated> FakeTray::create(const TraySpec& spec, TrayHandlers handlers) {
    if (auto st = failures_.check("create"); !st) return std::unexpected(st.error());
    if (no_host_) return TrayCreated::no_tray_host;
    spec_ = spec;
    handlers_ = std::move(handlers);
    return TrayCreated::shown;
}

void FakeTray::choose(const std::string& item_id) {
    // The id is passed on without looking it up in the menu, so a test can also send one that the
    // menu lacks.
    if (spec_ && handlers_.menu) handlers_.menu(item_id);
}

void FakeTray::click(TrayIconEvent event) {
    if (spec_ && handlers_.icon) handlers_.icon(event);
}

Status FakeHotKeys::register_hot_key(const HotKey& key, std::function<void(HotKeyState)> handler) {
    // A combination the program itself has registered is refused with the same text as one in the
    // taken set.
    if (taken_.contains(key) || handlers_.contains(key))
        return fail("the combination is held by another program");
    handlers_[key] = std::move(handler);
    return {};
}

Status FakeHotKeys::unregister_hot_key(const HotKey& key) {
    // erase() returns the number of entries removed, so zero means that the key was not
    // registered.
    if (!handlers_.erase(key)) return fail("the combination is not registered");
    return {};
}

bool FakeHotKeys::press(const HotKey& key, HotKeyState state) {
    auto it = handlers_.find(key);
    if (it == handlers_.end()) return false;
    // Works on a copy because the handler may unregister or replace its own combination, which
    // would destroy the function while it runs.
    auto handler = it->second;
    handler(state);
    return true;
}

}  // namespace quorvel::platform::fake
