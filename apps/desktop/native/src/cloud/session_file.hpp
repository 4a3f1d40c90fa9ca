#pragma once
// The saved cloud session, "cloud-session.dpapi" in the data folder: the Secrets as compact JSON,
// protected whole by the platform's data protection for the current user (on Linux AES-256-GCM
// under a wrapping key in the Secret Service), the protected bytes being the file's only content.
// It is replaced through "cloud-session.tmp" beside it (written, flushed, renamed over it), so a
// failure or a crash at any step leaves the previous file as it was. The plaintext JSON is wiped
// before its memory goes back, on every path.
#include <filesystem>
#include <optional>
#include <string_view>

#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::string_view session_file_name = "cloud-session.dpapi";
inline constexpr std::string_view session_save_failed_text = "无法保存安全会话";
inline constexpr std::string_view environment_mismatch_text = "云端环境不匹配";

// The replacement's path: the session file's with the extension "tmp".
std::filesystem::path session_temporary_path(const std::filesystem::path& session_path);

// The saved session, or nothing when there is no file. Fails with the file system's or the data
// protection's text, the JSON reader's text, or "云端环境不匹配" when the session was made for
// another environment than `environment`.
Result<std::optional<Secrets>> read_secure_session(platform::Files& files,
                                                   platform::DataProtection& protection,
                                                   const std::filesystem::path& session_path,
                                                   std::string_view environment);

// Writes `secrets` over the session file as described above; the file system's text when the
// temporary file cannot be written, "无法保存安全会话" when the rename fails.
Status write_secure_session(platform::Files& files, platform::DataProtection& protection,
                            const std::filesystem::path& session_path, const Secrets& secrets);

// The session fields of a locked runtime, saved.
Status save_secure_session(CloudRuntime& runtime);

}  // namespace quorvel::desktop::cloud
