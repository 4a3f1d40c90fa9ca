#pragma once
// The application state that every command, handler and thread shares. AppState is registered
// with the application once start-up has built it; copies are cheap, since every member but the
// device name is a counted reference, so all copies share one lock, one counter and two flags.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history_access.hpp"
#include "app/locks.hpp"
#include "platform/api/types.hpp"
#include "quorvel/model/settings.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view default_shortcut_text = "Ctrl+Shift+V";

// The undo state of the latest clear of the history; never stored on disk.
struct ClearUndoRecord {
    std::string token;
    std::vector<std::string> item_ids;
    std::int64_t cleared_at = 0;
};

// The window that was in front when the panel was last opened from outside the program.
struct PasteTarget {
    platform::WindowId window = platform::no_window;
    platform::ProcessId process = 0;
};

// All mutable state of the native side, the history store included; reached only under the
// AppRuntime lock.
struct AppRuntime {
    AppRuntime(Settings settings, RecoveringStore store)
        : settings(std::move(settings)), store(std::move(store)) {}

    Settings settings;
    std::string capture_state = "starting";
    std::string active_shortcut{default_shortcut_text};
    std::optional<std::string> last_error;
    std::optional<ClearUndoRecord> pending_clear;
    std::optional<platform::ClipboardSequence> own_clipboard_write;
    RecoveringStore store;
    PasteTarget paste_target;
    platform::ClipboardSequence last_sequence = 0;
};

using RuntimeLock = Guarded<AppRuntime>;

struct AppState {
    std::string device_name;
    std::shared_ptr<RuntimeLock> runtime;
    std::shared_ptr<PoisonableLock> settings_lock = std::make_shared<PoisonableLock>();
    std::shared_ptr<std::atomic<std::uint64_t>> hide_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> panel_pinned = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pointer_inside = std::make_shared<std::atomic<bool>>(false);
    // The number of the newest first-page history query: a search still running for an older one
    // has been superseded by a newer keystroke, stops and answers nothing of use.
    std::shared_ptr<std::atomic<std::uint64_t>> list_queries =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quorvel::desktop
