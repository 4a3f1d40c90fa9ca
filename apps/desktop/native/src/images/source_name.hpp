#pragma once
// Which application a clipboard change came from, named from its executable's path.
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view unknown_source_name = "未知应用";

struct SourceName {
    std::string source;     // display name: the file name without a trailing ".exe"
    std::string source_id;  // the file name in lower case, compared with the excluded applications
    friend bool operator==(const SourceName&, const SourceName&) = default;
};

// ("未知应用", ""), for a process whose path cannot be read.
SourceName unknown_source();

// The names from a path's last component ("/" and "\" both separate). Only a lower-case ".exe" is
// cut from the display name ("NOTEPAD.EXE" stays as it is); the identifier is lower-cased in full
// Unicode. Invalid units or bytes read as U+FFFD. A path without a file name ("", "/", "..") gives
// two empty texts.
SourceName source_of_executable_path(std::u16string_view utf16_path);
SourceName source_of_executable_path(std::string_view utf8_path);

}  // namespace quorvel
