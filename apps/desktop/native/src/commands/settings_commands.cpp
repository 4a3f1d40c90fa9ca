/*
 * Reads and replaces the program's settings. An update is parsed and checked first, then applied
 * in a job that registers a new shortcut, saves to the store, changes the runtime in memory and
 * only then releases the old shortcut. A failure on the way leaves the earlier settings in force,
 * and the page is told of a change only after success.
 */
#include "commands/settings_commands.hpp"

#include <algorithm>

#include "app/events.hpp"
#include "commands/answer_try.hpp"
#include "commands/change_event.hpp"
#include "shell/tray.hpp"

namespace quorvel::desktop::commands {

namespace {

bool valid_retention(std::uint32_t days) {
    return days == 7 || days == 30 || days == 90 || days == 365;
}

// A process file name as the capture worker compares it: no folder part.
bool valid_excluded_app(const std::string& name) {
    return !name.empty() && name.size() <= max_excluded_app_bytes &&
           name.find_first_of("/\\") == std::string::npos;
}

// How the save step ended, handed out of the runtime lock so that the shortcut can be undone after
// the lock is released.
enum class Stored { saved, lock_unusable, not_saved };

asio::awaitable<CommandAnswer> get_settings(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    Settings settings;
    {
        // Only the copy is made under the lock; the serialization works on the copy.
        auto runtime = state->runtime->lock();
        if (!runtime) co_return CommandAnswer::error(std::string(lock_text::state));
        settings = (*runtime)->settings;
    }
    co_return CommandAnswer::json(serialize_settings(settings));
}

asio::awaitable<CommandAnswer> update_settings(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto settings =
        args.required_with<Settings>("settings", [](const json::Value& v) { return parse_settings(v); });
    QUORVEL_CO_TRY(settings);
    // Refused before a job exists, so settings that break a rule take no lock and touch neither
    // the shortcut nor the store.
    if (auto refused = check_settings(*settings)) co_return CommandAnswer::error(std::string(*refused));

    auto job = [&app, state = *state, settings = std::move(*settings)] {
        return apply_settings(app, state, settings);
    };
    auto running = run_job<void>(app, std::move(job));
    auto applied = co_await std::move(running);
    QUORVEL_CO_TRY(applied);
    co_return answer_after_event(app, event::settings_changed, CommandAnswer::null());
}

}  // namespace

// Gives the text of the first rule broken, in the order shortcut, retention, excluded apps, or
// nothing when the settings can be applied.
std::optional<std::string_view> check_settings(const Settings& settings) {
    if (!shell::parse_shortcut(settings.shortcut)) return unsupported_shortcut_setting_text;
    if (!valid_retention(settings.retention_days)) return retention_days_text;
    if (settings.excluded_apps.size() > max_excluded_apps ||
        !std::all_of(settings.excluded_apps.begin(), settings.excluded_apps.end(), valid_excluded_app)) {
        return excluded_app_text;
    }
    return std::nullopt;
}

JobResult<void> apply_settings(App& app, const AppState& state, const Settings& settings) {
    // Held to the end, so two updates cannot interleave between reading the shortcut in force and
    // replacing it. The runtime lock is taken inside this one, for two short stretches, and is not
    // held during the shortcut calls.
    auto settings_held = state.settings_lock->lock();
    if (!settings_held) return std::unexpected(std::string(lock_text::settings));

    std::string previous;
    {
        auto runtime = state.runtime->lock();
        if (!runtime) return std::unexpected(std::string(lock_text::state));
        previous = (*runtime)->active_shortcut;
    }
    // Compared with the shortcut in force, not the stored one: after a fallback at start-up, sending
    // the stored shortcut again tries it again.
    const bool new_shortcut = settings.shortcut != previous;
    // The new shortcut is registered while the old one is still in force, so a refusal here
    // returns with nothing to restore.
    if (new_shortcut && !shell::register_panel_shortcut(app, settings.shortcut)) {
        return std::unexpected(std::string(shortcut_taken_text));
    }

    Stored stored = [&] {
        auto runtime = state.runtime->lock();
        if (!runtime) return Stored::lock_unusable;
        AppRuntime& rt = **runtime;
        // The store comes first: if saving fails, the settings and the shortcut in memory are
        // still the old ones.
        auto saved = rt.store.use([&](HistoryStore& store) { return save_settings(store, settings); });
        if (!saved) return Stored::not_saved;
        if (new_shortcut) {
            rt.active_shortcut = settings.shortcut;
            // A capture failure stays visible; a shortcut warning from start-up is over.
            if (rt.capture_state != "error") rt.last_error.reset();
        }
        // Changes copied before this moment are never recorded, also those made while paused.
        if (settings.paused != rt.settings.paused)
            rt.last_sequence = app.platform().clipboard.sequence_number();
        // Assigned last, because the comparison above needs the old paused value. After this line
        // it would find no difference, and resuming would not move last_sequence.
        rt.settings = settings;
        return Stored::saved;
    }();
    if (stored != Stored::saved) {
        // Takes back only what this call registered. Going from shortcut A to B, a failed save
        // releases B, and A was never released. With an unchanged shortcut there is nothing to
        // undo.
        if (new_shortcut) shell::unregister_panel_shortcut(app, settings.shortcut);
        return std::unexpected(
            std::string(stored == Stored::lock_unusable ? lock_text::state : settings_not_saved_text));
    }
    // "快捷键注册失败" in force means nothing was registered, so nothing is released.
    if (new_shortcut && shell::parse_shortcut(previous)) shell::unregister_panel_shortcut(app, previous);
    return {};
}

void start_get_settings(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_settings);
}

void start_update_settings(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), update_settings);
}

}  // namespace quorvel::desktop::commands
