#pragma once
// What the jobs of the account commands share: the texts of their own refusals, the locks they take
// with the texts of unusable ones, and the store's sync bookkeeping under the AppRuntime lock.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

namespace account_text {
inline constexpr std::string_view invalid_email = "请输入有效邮箱";
inline constexpr std::string_view invalid_code = "请输入 6 位验证码";
inline constexpr std::string_view disable_first = "请先关闭同步再切换账号";
inline constexpr std::string_view no_account = "登录未返回账号";
inline constexpr std::string_view no_session = "登录未返回安全会话";
inline constexpr std::string_view bad_email = "邮箱无效";
inline constexpr std::string_view sign_in_first = "请先登录";
inline constexpr std::string_view temporary_key = "临时连接不能替换恢复密钥，请先退出临时连接";
inline constexpr std::string_view vault_exists = "该账号已有加密数据，请输入首次设备的恢复密钥";
inline constexpr std::string_view key_mismatch = "恢复密钥不匹配";
inline constexpr std::string_view bad_cursor = "游标无效";
inline constexpr std::string_view temporary_no_export = "临时授权不提供恢复密钥导出";
inline constexpr std::string_view no_key = "尚未创建恢复密钥";
inline constexpr std::string_view copy_failed = "复制密钥失败";
inline constexpr std::string_view enable_first = "请先开启云同步";
// Follows a command's failure when putting back what it had written failed too, then the reason.
inline constexpr std::string_view undo_failed = "；未能还原：";
}  // namespace account_text

// The store's sync bookkeeping keys of an account scope.
inline constexpr std::string_view cursor_key_prefix = "cursor:";
inline constexpr std::string_view devices_cache_key_prefix = "devices:";

// A value of the store's sync_state under the AppRuntime lock ("数据锁不可用" when it is unusable),
// the store's text on a failure.
Result<std::optional<std::string>> read_sync_value(const AppState& app, std::string_view key);
Status write_sync_value(const AppState& app, std::string_view key, std::string_view value);

// A command's failure as the status's last error, published; the error, to return.
std::unexpected<Error> shown_failure(CloudState& state, CloudRuntime& runtime, Error error);

// The failure, with why putting back what the command had written failed when it did.
Error with_undo(Error error, const Status& undo);

// The cached device list emptied under its lock, then "connected_devices_changed" sent (a failed
// send is ignored).
Status clear_device_list(CloudState& state);

}  // namespace quorvel::desktop::cloud
