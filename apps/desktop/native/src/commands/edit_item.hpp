#pragma once
// "edit_item" {id, expectedText, text, action}: saves a corrected text, restores the text first
// captured, or undoes the last change within 10 s. The store makes every check; its message is the
// answer.
#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

void start_edit_item(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
