#pragma once
// Windows, processes and keys; the tray; global hot keys. Tests place windows of other programs,
// move the focus, hold keys until a virtual time, and look at what the program sent and showed.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/api/clock.hpp"
#include "platform/api/hot_keys.hpp"
#include "platform/api/tray.hpp"
#include "platform/api/window_system.hpp"
#include "platform/fake/failures.hpp"

namespace quorvel::platform::fake {

class FakeWindowSystem final : public WindowSystem {
  public:
    explicit FakeWindowSystem(const Clock& clock) : clock_(clock) {}

    WindowId foreground_window() override;
    ProcessId window_process(WindowId window) override;
    bool is_window(WindowId window) override;
    WindowId root_owner(WindowId window) override;
    bool is_minimized(WindowId window) override;
    void restore(WindowId window) override;
    bool set_foreground(WindowId window) override;
    bool is_key_down(Key key) override;
    PasteKeys paste_keys(WindowId window) override;
    std::size_t send_keys(std::span<const KeyStroke> strokes) override;
    ProcessId own_process_id() override { return own_process_; }
    std::optional<std::string> process_executable(ProcessId process) override;

    // Test side.
    static constexpr ProcessId own_process = 4242;
    void add_process(ProcessId process, std::string executable);
    void add_window(WindowId window, ProcessId process, WindowId owner = no_window);
    // The window pastes with these keys (a new window: Ctrl+V).
    void set_paste_keys(WindowId window, PasteKeys keys);
    void close_window(WindowId window);
    void focus(WindowId window);
    void minimize(WindowId window);
    void refuse_foreground(bool refuse);
    // set_foreground answers yes but the focus stays where it is, as with a window manager that
    // declines the request without saying so.
    void ignore_foreground_requests(bool ignore);
    // Holds the key down until the monotonic virtual time `until` (nothing: for ever).
    void hold_key(Key key, std::optional<Clock::Duration> until = std::nullopt);
    void release_key(Key key);
    // send_keys accepts at most this many strokes per call (nothing: all).
    void limit_accepted_keys(std::optional<std::size_t> limit);
    std::vector<KeyStroke> sent_keys() const;
    std::size_t send_calls() const;

  private:
    struct Info {
        ProcessId process = 0;
        WindowId owner = no_window;
        bool minimized = false;
        PasteKeys paste_keys = PasteKeys::control_v;
    };
    const Clock& clock_;
    mutable std::mutex mutex_;
    ProcessId own_process_ = own_process;
    std::map<WindowId, Info> windows_;
    std::map<ProcessId, std::string> executables_;
    WindowId foreground_ = no_window;
    bool refuse_foreground_ = false;
    bool ignore_foreground_ = false;
    std::map<Key, std::optional<Clock::Duration>> held_;
    std::optional<std::size_t> accept_limit_;
    std::vector<KeyStroke> sent_;
    std::size_t send_calls_ = 0;
};

// Fails by name: "create"; shows no icon at all when told there is no tray host.
class FakeTray final : public Tray {
  public:
    Result<TrayCreated> create(const TraySpec& spec, TrayHandlers handlers) override;

    // Test side.
    void set_no_tray_host(bool none) { no_host_ = none; }
    const std::optional<TraySpec>& shown() const { return spec_; }
    void choose(const std::string& item_id);
    void click(TrayIconEvent event);
    Failures& failures() { return failures_; }

  private:
    std::optional<TraySpec> spec_;
    TrayHandlers handlers_;
    bool no_host_ = false;
    Failures failures_;
};

// Combinations in the "taken" set are held by another program and cannot be registered.
class FakeHotKeys final : public HotKeys {
  public:
    Status register_hot_key(const HotKey& key, std::function<void(HotKeyState)> handler) override;
    Status unregister_hot_key(const HotKey& key) override;

    // Test side.
    void take(const HotKey& key) { taken_.insert(key); }
    void free(const HotKey& key) { taken_.erase(key); }
    bool registered(const HotKey& key) const { return handlers_.contains(key); }
    std::size_t registered_count() const { return handlers_.size(); }
    // The process that held the registrations ended.
    void release_all() { handlers_.clear(); }
    // Presses (and releases) the combination as the user would; false when nothing is registered.
    bool press(const HotKey& key, HotKeyState state = HotKeyState::pressed);

  private:
    std::set<HotKey> taken_;
    std::map<HotKey, std::function<void(HotKeyState)>> handlers_;
};

}  // namespace quorvel::platform::fake
