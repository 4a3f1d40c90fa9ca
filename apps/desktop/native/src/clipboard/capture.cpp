#include "clipboard/capture.hpp"

#include "clipboard/capture_worker.hpp"
#include "clipboard/listener.hpp"

namespace quorvel::desktop::clipboard {

Status start_capture_thread(App& app, const AppState& state) {
    auto receiver = start_clipboard_listener(app.platform(), app.process_wide_shared());
    if (!receiver) return std::unexpected(receiver.error());
    // Shared, since the thread's body must be copyable; the worker is its only user.
    auto context = std::make_shared<CaptureContext>(CaptureContext{app.platform(), app.process_wide_shared(),
                                                                   &app, std::move(*receiver),
                                                                   state.device_name, state.runtime});
    auto thread =
        app.platform().threads.start({"clipboard-capture", 0}, [context] { capture_worker(*context); });
    if (!thread) return std::unexpected(thread.error());
    return {};  // the handle goes: the worker is detached
}

}  // namespace quorvel::desktop::clipboard
