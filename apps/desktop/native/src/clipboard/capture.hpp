#pragma once
// Starting clipboard capture (the listener thread "clipboard-events" and the worker
// "clipboard-capture"). Capture is not part of this build yet: starting it fails, and start-up
// shows capture state "error" with its text.
#include "app/app.hpp"

namespace quorvel::desktop::clipboard {

Status start_capture_thread(App& app, const AppState& state);

}  // namespace quorvel::desktop::clipboard
