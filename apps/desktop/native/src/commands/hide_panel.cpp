#include "commands/hide_panel.hpp"

#include "commands/frame.hpp"
#include "commands/main_thread.hpp"
#include "shell/panel.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> hide_panel(App& app, Arguments) {
    auto hiding = run_on_main_thread<Status>(app, [&app] { return shell::hide_panel_window(app); });
    std::optional<Status> hidden = co_await std::move(hiding);
    // The shell's own reason is not shown: the page has one text for every failure here.
    if (!hidden || !*hidden) co_return CommandAnswer::error(std::string(hide_failed_text));
    co_return CommandAnswer::null();
}

}  // namespace

void start_hide_panel(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), hide_panel);
}

}  // namespace quorvel::desktop::commands
