#pragma once
// The application context the shell starts from: the built-in configuration with the page's
// permissions and embedded files, and the shell's view of it (identity and the one window "main").
// It is built once, on a thread of its own, before the shell exists, and never changes afterwards.
#include "platform/api/shell.hpp"
#include "quorvel/app/app_context.hpp"

namespace quorvel::desktop {

struct AppContext {
    app::AppContext config;     // configuration, grants, embedded files, the bridge script
    platform::ShellSpec shell;  // product name, version, identifier and the window list
};

// Builds the context from the fixed configuration and the embedded table. It has no failure of its
// own: every value is fixed when the program is built; an exception here is an abnormal end of the
// context thread.
AppContext build_app_context();

// Forwards to build_app_context on the context thread; adds nothing.
AppContext call_build_app_context();

}  // namespace quorvel::desktop
