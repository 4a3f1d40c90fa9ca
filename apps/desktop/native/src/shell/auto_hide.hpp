#pragma once
// The panel hides itself about 2 s after the user has left it for another application. Every
// pending hide carries the value of AppState.hide_generation from when it was scheduled and acts
// only while the counter still has it, so anything that bumps the counter (showing or hiding the
// panel, focus gained, minimizing, the pointer entering, a change of the pin, a newer schedule)
// cancels it.
#include <chrono>
#include <cstdint>

#include "app/app.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::chrono::seconds auto_hide_delay{2};

// Unless the panel is pinned or the pointer is over it: bumps the counter and starts a job on the
// blocking pool that sleeps 2 s and, when the counter is unchanged, posts hide_panel_if_unfocused
// to the main thread. Returns at once; callable from any thread.
void schedule_auto_hide(App& app);

// The main-thread check of a pending hide: hides the panel only when it is visible, not focused,
// neither pinned nor marked with the pointer inside, the pointer is outside its outer rectangle,
// the window in front belongs to another process, and the counter is still `generation`. A failed
// visibility or focus query keeps the panel; a failed geometry query counts the pointer outside.
void hide_panel_if_unfocused(App& app, const AppState& state, std::uint64_t generation);

// True when there is no window in front, or it or its root owner belongs to this process (a
// dialog of the program itself, for example).
bool foreground_is_own_process(platform::WindowSystem& windows);

}  // namespace quorvel::desktop::shell
