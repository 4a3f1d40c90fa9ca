#pragma once
// The application context the shell starts from: the built-in configuration as far as start-up
// needs it now (identity and the one window "main"). It is built once, on a thread of its own,
// before the shell exists, and never changes afterwards.
#include <string>

#include "platform/api/shell.hpp"

namespace quorvel::desktop {

struct AppContext {
    platform::ShellSpec shell;  // product name, version, identifier and the window list
};

// Builds the context from the fixed configuration values. It has no failure of its own: every
// value is fixed and valid; an exception here is an abnormal end of the context thread.
AppContext build_app_context();

// Forwards to build_app_context on the context thread; adds nothing.
AppContext call_build_app_context();

}  // namespace quorvel::desktop
