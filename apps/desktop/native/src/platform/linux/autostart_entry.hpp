#pragma once
// The XDG autostart entry that starts the program at login, and its mapping onto the value the
// core reads and writes (the Windows form: the quoted executable path, then the arguments, as in
// "\"/usr/bin/quorvel\" --background").
//
// The Exec line follows the Desktop Entry rules: every argument is quoted; inside quotes '"', '`',
// '$' and '\' are escaped with a backslash and '%' is doubled; then the whole value gets the
// string escapes of the format ("\\" for a backslash). Control characters have no form there, so
// an argument holding one is refused rather than written in a shape the desktop would misread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/error.hpp"

namespace quorvel::linux_desktop {

// The Exec value as written in the file (string escapes applied).
Result<std::string> exec_value_for(const std::vector<std::string>& argv);

// The arguments of an Exec value as read from the file; fails for an unterminated quote or an
// escape the rules do not allow.
Result<std::vector<std::string>> parse_exec_value(std::string_view value);

// The whole entry file for these arguments.
Result<std::string> autostart_entry_text(const std::vector<std::string>& argv);

// The arguments of an entry file's Exec key, or nothing when the file holds no usable entry (no
// [Desktop Entry] group, no Exec key, Hidden=true, or an Exec line that cannot be parsed).
std::optional<std::vector<std::string>> autostart_entry_arguments(std::string_view file_text);

// The core's value text for these arguments: "\"" path "\"", then " " and each further argument.
std::string value_text_for(const std::vector<std::string>& argv);

// The arguments a value text names: a quoted path, then arguments separated by single spaces.
// Fails for any other shape.
Result<std::vector<std::string>> arguments_of_value_text(std::string_view text);

}  // namespace quorvel::linux_desktop
