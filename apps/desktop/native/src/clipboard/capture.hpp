#pragma once
// Starting clipboard capture: the listener thread "clipboard-events", then the worker
// "clipboard-capture". Both run for the life of the process; nothing joins them.
#include "app/app.hpp"

namespace quorvel::desktop::clipboard {

// Starts the listener (see start_clipboard_listener) and, once it listens, the worker. A failure of
// either is returned; start-up only tells that capture did not start.
Status start_capture_thread(App& app, const AppState& state);

}  // namespace quorvel::desktop::clipboard
