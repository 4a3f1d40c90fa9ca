#pragma once
// The one dispatcher behind the command bridge, and the window-event callback. Both run on the
// main thread; neither takes the AppRuntime lock, so the main thread never waits for a job.
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop {

// Recognises the command by its exact name; answers the six inline commands at once and starts
// the task of every other one. False (and no answer) for a name that is no command, or one whose
// task is not built yet.
bool invoke_handler(App& app, platform::Invocation& invocation);

// What the shell's bridge does with every call: invoke_handler, and the unknown-command error for
// a name it does not recognise.
void dispatch_invocation(App& app, platform::Invocation invocation);

// The shell's text for a command it does not know.
std::string unknown_command_error(std::string_view command);

// Reacts to events of the window "main"; true when a close was prevented.
bool on_window_event(App& app, platform::Window& window, const platform::WindowEvent& event);

}  // namespace quorvel::desktop
