#pragma once
// The nine cloud commands besides pairing (cloud/commands/pairing_commands.hpp). Each reads its
// arguments, then runs one job on the blocking pool; without the cloud client the job answers its
// own one of "云端组件未启动" and "云端组件未启动，请退出后重试" (after the e-mail and code checks,
// which come first), and a job that does not complete answers "云服务任务中断".
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::string_view cloud_job_lost_text = "云服务任务中断";

void start_cloud_status(App& app, platform::Invocation invocation);
void start_cloud_send_code(App& app, platform::Invocation invocation);
void start_cloud_login(App& app, platform::Invocation invocation);
void start_cloud_enable(App& app, platform::Invocation invocation);
void start_cloud_disable(App& app, platform::Invocation invocation);
void start_cloud_recovery_key(App& app, platform::Invocation invocation);
void start_cloud_copy_recovery_key(App& app, platform::Invocation invocation);
void start_cloud_download_history(App& app, platform::Invocation invocation);
void start_cloud_devices(App& app, platform::Invocation invocation);

// The sign-in checks that come before the CloudState lookup.
bool is_valid_email(std::string_view address);
bool is_valid_login_code(std::string_view code);

}  // namespace quorvel::desktop::cloud
