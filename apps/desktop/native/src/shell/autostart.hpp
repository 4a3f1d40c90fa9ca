#pragma once
// Start at login: one value that the system reads when the user logs in, holding the quoted path
// of this executable followed by " --background". The value is the setting's only record (it is
// not part of Settings). Both operations block on the platform's store of the value, keep no state
// and take no lock of the program, so they may run on any thread.
#include <string_view>

#include "platform/api/start_at_login.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::desktop::shell {

inline constexpr std::string_view autostart_read_failed_text = "无法读取开机启动设置";
inline constexpr std::string_view autostart_path_read_failed_text = "无法读取开机启动路径";
inline constexpr std::string_view autostart_path_invalid_text = "开机启动路径无效";
inline constexpr std::string_view autostart_save_failed_text = "无法保存开机启动设置";

// Whether start at login is on: the value exists and its text is the quoted path of the running
// executable, with or without " --background", letters A to Z compared without case and every
// other character exactly. Anything else, also an empty or oversized value, is off. A failure is
// one of the texts above, or the system's own text when the executable's path is unknown.
Result<bool> read_autostart(platform::StartAtLogin& login);

// Writes the value (true) or deletes it (false; a missing value counts as deleted). The place of
// the value not opening gives the system's own text; any later failure "无法保存开机启动设置". A
// failed write leaves the value as it was.
Status write_autostart(platform::StartAtLogin& login, bool enabled);

}  // namespace quorvel::desktop::shell
