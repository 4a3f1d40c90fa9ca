/*
 * Converts a program's argument list to and from two text forms: the Exec line of a desktop entry
 * and a plain start command with a quoted program path. The Exec form has two layers of escaping,
 * the quoting of each argument and then the string escapes of the file. Writing applies them in
 * that order and reading undoes them in reverse, so a change to one direction needs its
 * counterpart in the other.
 */
#include "platform/linux/autostart_entry.hpp"

namespace quorvel::linux_desktop {

namespace {

bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as control characters
    // without this cast, so UTF-8 paths would be refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::string escape_string(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::string> unescape_string(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size()) return fail("The Exec line ends in a backslash");
        switch (value[i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            // Not a string escape: it belongs to the Exec quoting, which reads it next.
            default:
                out += '\\';
                out += value[i];
                break;
        }
    }
    return out;
}

// A carriage return is dropped only at the end, which lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Every argument is quoted, even a plain one, so spaces and empty arguments survive. For example,
// a$b becomes "a\$b" by quoting and "a\\$b" once the backslash is escaped for the file.
Result<std::string> exec_value_for(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("No program to start", ErrorKind::invalid_input);
    std::string exec;
    for (const std::string& argument : argv) {
        for (char c : argument) {
            if (is_control(c))
                return fail("A control character cannot be written into the autostart entry",
                            ErrorKind::invalid_input);
        }
        if (!exec.empty()) exec += ' ';
        exec += '"';
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
            // A single percent sign would be read back as the start of a field code, so it is
            // doubled.
            if (c == '%') exec += '%';
            exec += c;
        }
        exec += '"';
    }
    return escape_string(exec);
}

// Undoes the string escapes first, then splits at spaces outside quotes. Text right next to a
// quoted part joins the same argument, so a"b c"d gives one argument, ab cd.
Result<std::vector<std::string>> parse_exec_value(std::string_view value) {
    auto exec = unescape_string(value);
    if (!exec) return std::unexpected(exec.error());
    std::vector<std::string> argv;
    std::string current;
    // Kept apart from `current` being empty, so that "" still yields an empty argument while
    // repeated spaces yield none.
    bool in_argument = false;
    bool quoted = false;
    const std::string& s = *exec;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (++i == s.size()) return fail("The Exec line ends inside an escape");
                char next = s[i];
                if (next != '"' && next != '`' && next != '$' && next != '\\')
                    return fail("The Exec line has an escape the rules do not allow");
                current += next;
            } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
                current += '%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ') {
            if (in_argument) argv.push_back(std::move(current));
            // The string may have been moved from, which leaves its content unspecified, so it is
            // cleared before reuse.
            current.clear();
            in_argument = false;
        } else if (c == '"') {
            quoted = true;
            in_argument = true;
        } else if (c == '%') {
            if (i + 1 < s.size() && s[i + 1] == '%') {
                current += '%';
                ++i;
                in_argument = true;
            } else {
                // `in_argument` stays as it was, so a field code standing alone adds no argument.
                ++i;  // a field code (%f, %u …): this entry starts with no files, so it expands to nothing
            }
        } else {
            current += c;
            in_argument = true;
        }
    }
    if (quoted) return fail("The Exec line has an unterminated quote");
    if (in_argument) argv.push_back(std::move(current));
    // Reached for an empty value and also for one holding only field codes, such as %u.
    if (argv.empty()) return fail("The Exec line names no program");
    return argv;
}

Result<std::string> autostart_entry_text(const std::vector<std::string>& argv) {
    auto exec = exec_value_for(argv);
    if (!exec) return std::unexpected(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvel\n"
           "Comment=Clipboard history\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Gives the arguments only if the entry would start something: a missing or unreadable Exec line
// and Hidden=true all give nullopt. When a key is repeated, the last one wins.
std::optional<std::vector<std::string>> autostart_entry_arguments(std::string_view file_text) {
    bool in_entry = false;
    std::optional<std::string> exec;
    bool hidden = false;
    while (!file_text.empty()) {
        auto end = file_text.find('\n');
        std::string_view line = file_text.substr(0, end);
        file_text = end == std::string_view::npos ? std::string_view{} : file_text.substr(end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches this off again, so an Exec key in a later group does
            // not replace the main one.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (key == "Exec") exec = std::string(value);
        if (key == "Hidden") hidden = value == "true";
    }
    if (!exec || hidden) return std::nullopt;
    auto argv = parse_exec_value(*exec);
    if (!argv) return std::nullopt;
    return *argv;
}

std::string value_text_for(const std::vector<std::string>& argv) {
    std::string text;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            text = "\"" + argv[0] + "\"";
        } else {
            text += ' ';
            text += argv[i];
        }
    }
    return text;
}

// Accepts only the strict form: a non-empty quoted path, then arguments each preceded by exactly
// one space. "/opt/q" --a gives /opt/q and --a, while a doubled or trailing space is refused.
Result<std::vector<std::string>> arguments_of_value_text(std::string_view text) {
    auto refuse = [] {
        return fail("Not a start command: a quoted program path and its arguments", ErrorKind::invalid_input);
    };
    if (text.size() < 2 || text.front() != '"') return refuse();
    auto close = text.find('"', 1);
    // A closing quote at index 1 means the path between the quotes is empty.
    if (close == std::string_view::npos || close == 1) return refuse();
    std::vector<std::string> argv{std::string(text.substr(1, close - 1))};
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty()) {
        if (rest.front() != ' ' || rest.size() == 1) return refuse();
        rest.remove_prefix(1);
        auto next = rest.find(' ');
        std::string_view argument = rest.substr(0, next);
        if (argument.empty()) return refuse();
        argv.emplace_back(argument);
        // The separating space stays at the front of `rest`, because the next round checks for it.
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    }
    return argv;
}

}  // namespace quorvel::linux_desktop
