/*
 * Routes each command call from the page to its answer and turns window events into panel state
 * changes. dispatch_invocation hands the call to invoke_handler, which looks the name up, moves
 * task commands into their start function and answers the inline ones through run_inline before it
 * returns. Pointer entry, focus gain and minimizing raise hide_generation to cancel a pending
 * hide, while losing the pointer or the focus schedules a new one.
 */
#include "app/dispatcher.hpp"

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"
#include "commands/command_table.hpp"
#include "commands/frame.hpp"
#include "quorvel/json/text.hpp"
#include "shell/panel.hpp"
#include "shell/tray.hpp"

namespace quorvel::desktop {

namespace {

using commands::Arguments;
using commands::CommandAnswer;

CommandAnswer shortcut_options() {
    std::string out = "[";
    for (const shell::ShortcutPreset& preset : shell::shortcut_presets()) {
        // The opening bracket makes the size 1, so the comma is skipped for the first preset only.
        if (out.size() > 1) out += ',';
        out += json::quote(preset.text);
    }
    return CommandAnswer::json(out + "]");
}

CommandAnswer boolean(bool value) {
    return CommandAnswer::json(value ? "true" : "false");
}

// The inline commands, in the order the dispatcher takes what they need: the application, AppState,
// then the JSON argument.
CommandAnswer run_inline(App& app, const platform::Invocation& invocation) {
    const std::string& name = invocation.command;
    if (name == "get_shortcut_options") return shortcut_options();
    Arguments args(name, invocation.arguments);
    if (name == "cloud_sync_now") {
        if (auto woken = cloud::wake_sync_worker(app); !woken)
            return CommandAnswer::error(woken.error().message);
        return CommandAnswer::null();
    }
    if (name == "cloud_pair_activity") {
        // The argument is checked before the cloud call, so a bad one changes nothing there.
        auto active = args.required<bool>("active");
        if (!active) return CommandAnswer::error(active.error());
        if (auto counted = cloud::set_pair_activity(app, *active); !counted)
            return CommandAnswer::error(counted.error().message);
        return CommandAnswer::null();
    }

    // The commands above work without AppState; those from here on need it and answer an error
    // when it is absent.
    auto state = commands::require_state(app, name);
    if (!state) return CommandAnswer::error(state.error());
    if (name == "get_panel_pinned") return boolean(state->panel_pinned->load());
    if (name == "set_panel_pinned") {
        auto enabled = args.required<bool>("enabled");
        if (!enabled) return CommandAnswer::error(enabled.error());
        auto pinned = shell::pin_panel(app, *state, *enabled);
        if (!pinned) return CommandAnswer::error(pinned.error());
        return boolean(*pinned);
    }
    // "set_panel_pointer_inside"
    auto inside = args.required<bool>("inside");
    // Reached without a name test, so another inline command needs its own branch above this point
    // or it would be taken for this one.
    if (!inside) return CommandAnswer::error(inside.error());
    state->pointer_inside->exchange(*inside);
    if (*inside) {
        state->hide_generation->fetch_add(1);
    } else {
        shell::schedule_auto_hide(app);
    }
    return CommandAnswer::null();
}

// Queues the placement instead of running it inside the event callback. The lambda holds app by
// reference, so app must outlive the queued call; a failed post is ignored.
void post_placement(App& app) {
    (void)app.platform().shell.post_to_main([&app] { shell::place_panel_on_main_thread(app); });
}

}  // namespace

bool invoke_handler(App& app, platform::Invocation& invocation) {
    const commands::CommandEntry* entry = commands::find_command(invocation.command);
    if (!entry) return false;
    if (entry->kind == commands::CommandKind::task) {
        // Returning before the move leaves the invocation whole, and the caller then rejects the
        // call as unknown.
        if (!entry->start) return false;
        entry->start(app, std::move(invocation));
        return true;
    }
    commands::deliver(*invocation.reply, run_inline(app, invocation));
    return true;
}

std::string unknown_command_error(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

void dispatch_invocation(App& app, platform::Invocation invocation) {
    // invoke_handler moves the invocation into a task only when it recognises the command.
    auto reply = invocation.reply;
    std::string command = invocation.command;
    if (!invoke_handler(app, invocation)) reply->reject(unknown_command_error(command));
}

bool on_window_event(App& app, platform::Window& window, const platform::WindowEvent& event) {
    if (window.label() != shell::main_window_label) return false;
    // May be empty, so events that arrive without AppState still emit but skip the state changes.
    auto state = app.state();
    using Kind = platform::WindowEventKind;
    switch (event.kind) {
        case Kind::resized: {
            // A failed query counts as not minimized, here and in the moved case: here no
            // panel_hidden is sent, there a pinned panel is still placed.
            if (auto minimized = window.is_minimized(); minimized && *minimized) {
                if (state) {
                    state->hide_generation->fetch_add(1);
                    state->pointer_inside->store(false);
                }
                (void)app.emit(event::panel_hidden);
            }
            (void)app.emit(event::panel_geometry_changed);
            return false;
        }
        case Kind::moved: {
            if (state && state->panel_pinned->load()) {
                auto minimized = window.is_minimized();
                if (!minimized || !*minimized) post_placement(app);
            }
            (void)app.emit(event::panel_geometry_changed);
            return false;
        }
        case Kind::scale_factor_changed:
            post_placement(app);
            return false;
        case Kind::focus_changed:
            if (event.focused) {
                if (state) state->hide_generation->fetch_add(1);
            } else {
                shell::schedule_auto_hide(app);
            }
            return false;
        case Kind::close_requested:
            (void)shell::hide_panel_window(app);
            return true;
        case Kind::destroyed:
        case Kind::drag_drop:
        case Kind::theme_changed:
            return false;
    }
    return false;
}

}  // namespace quorvel::desktop
