#pragma once
// The 48 commands of the page. Six are answered inline by the dispatcher on the main thread; every
// other one starts its task here. A command whose task is not built yet has no starter and answers
// the shell's unknown-command error.
//
// Adding a command: write `void start_<name>(App&, platform::Invocation)` in its own file under
// commands/ (on the frame of frame.hpp) and name it in the table in command_table.cpp.
#include <span>
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

enum class CommandKind { inline_command, task };

using TaskStarter = void (*)(App& app, platform::Invocation invocation);

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    TaskStarter start;  // tasks only; nullptr while the command is not built
};

std::span<const CommandEntry> command_table();

// The entry of exactly this name (bytes compared, no case folding or trimming), or nullptr.
const CommandEntry* find_command(std::string_view name);

}  // namespace quorvel::desktop::commands
