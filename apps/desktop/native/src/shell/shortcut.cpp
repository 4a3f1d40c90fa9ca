#include "shell/shortcut.hpp"

#include <array>
#include <future>
#include <memory>

#include "shell/panel.hpp"

namespace quorvel::desktop::shell {

namespace {

using Registration = std::expected<void, std::string>;

using platform::HotKey;
using platform::HotKeyCode;

// The one list of presets: the texts "get_shortcut_options" answers and the keys they stand for.
constexpr std::array<ShortcutPreset, 4> presets{{
    {"Ctrl+Shift+V", HotKey{.control = true, .shift = true, .key = HotKeyCode::v}},
    {"Ctrl+Alt+V", HotKey{.control = true, .alt = true, .key = HotKeyCode::v}},
    {"Alt+Shift+V", HotKey{.alt = true, .shift = true, .key = HotKeyCode::v}},
    {"Ctrl+Shift+Space", HotKey{.control = true, .shift = true, .key = HotKeyCode::space}},
}};

constexpr std::string_view main_thread_gone_text = "the main thread ended before the shortcut was registered";

Registration register_on_main_thread(App& app, platform::HotKey key, std::string text) {
    // Main thread only, like every call of the handler, so the flag needs no lock.
    auto held = std::make_shared<bool>(false);
    auto handler = [&app, text = std::move(text), held](platform::HotKeyState state) {
        if (state == platform::HotKeyState::pressed) {
            if (*held) return;
            *held = true;
        } else {
            *held = false;
        }
        toggle_panel(app, text, state);
    };
    auto registered = app.platform().hot_keys.register_hot_key(key, std::move(handler));
    if (!registered) return std::unexpected(registered.error().message);
    return {};
}

// The worker's side of a registration handed to the main thread. It is settled exactly once: by
// the job, or, when the job is dropped without running (the loop ended), by its destructor, so
// the waiting worker always wakes.
class PendingRegistration {
  public:
    std::future<Registration> outcome() { return promise_.get_future(); }
    void settle(Registration result) {
        if (settled_) return;
        settled_ = true;
        promise_.set_value(std::move(result));
    }
    ~PendingRegistration() { settle(std::unexpected(std::string(main_thread_gone_text))); }

  private:
    std::promise<Registration> promise_;
    bool settled_ = false;
};

}  // namespace

std::span<const ShortcutPreset> shortcut_presets() {
    return presets;
}

std::optional<platform::HotKey> parse_shortcut(std::string_view text) {
    for (const ShortcutPreset& preset : presets) {
        if (preset.text == text) return preset.key;
    }
    return std::nullopt;
}

std::expected<void, std::string> register_panel_shortcut(App& app, std::string_view text) {
    auto key = parse_shortcut(text);
    if (!key) return std::unexpected(std::string(unsupported_shortcut_text));
    if (app.platform().shell.on_main_thread()) return register_on_main_thread(app, *key, std::string(text));
    auto pending = std::make_shared<PendingRegistration>();
    std::future<Registration> outcome = pending->outcome();
    // The worker keeps only the future: dropping the job is what settles an unrun registration.
    auto posted = app.platform().shell.post_to_main(
        [&app, pending = std::move(pending), key = *key, text = std::string(text)] {
            pending->settle(register_on_main_thread(app, key, text));
        });
    if (!posted) return std::unexpected(posted.error().message);
    return outcome.get();
}

void unregister_panel_shortcut(App& app, std::string_view text) {
    auto key = parse_shortcut(text);
    if (!key) return;
    if (app.platform().shell.on_main_thread()) {
        (void)app.platform().hot_keys.unregister_hot_key(*key);
        return;
    }
    auto pending = std::make_shared<PendingRegistration>();
    std::future<Registration> outcome = pending->outcome();
    auto posted = app.platform().shell.post_to_main([&app, pending = std::move(pending), key = *key] {
        (void)app.platform().hot_keys.unregister_hot_key(key);
        pending->settle({});
    });
    if (posted) (void)outcome.get();
}

void register_stored_shortcut(App& app) {
    auto state = app.state();
    if (!state) return;
    std::string wanted;
    {
        auto runtime = state->runtime->lock();
        if (!runtime) return;
        wanted = (*runtime)->settings.shortcut;
    }
    auto registered = register_panel_shortcut(app, wanted);
    auto runtime = state->runtime->lock();
    if (!runtime) return;
    if (registered) {
        (*runtime)->active_shortcut = wanted;
        return;
    }
    // Main thread: the fallback registration completes at once, so holding the lock is safe here.
    if (wanted != default_shortcut_text && register_panel_shortcut(app, default_shortcut_text)) {
        (*runtime)->active_shortcut = default_shortcut_text;
        (*runtime)->last_error = wanted + " 已被占用，暂时使用 " + std::string(default_shortcut_text);
        return;
    }
    (*runtime)->active_shortcut = shortcut_failed_text;
    (*runtime)->last_error = wanted + " 已被占用，请从托盘打开面板并修改快捷键";
}

}  // namespace quorvel::desktop::shell
