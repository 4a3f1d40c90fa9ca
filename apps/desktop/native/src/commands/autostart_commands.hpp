#pragma once
// "get_autostart" and "set_autostart" {enabled}: the start-at-login value, read and written on the
// blocking pool. They take no lock of the program and touch neither the store nor AppState.
#include "app/app.hpp"

namespace quorvel::desktop::commands {

void start_get_autostart(App& app, platform::Invocation invocation);
void start_set_autostart(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
