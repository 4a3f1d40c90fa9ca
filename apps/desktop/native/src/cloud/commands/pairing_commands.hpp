#pragma once
// The four pairing commands of the page's pairing session: "cloud_pair_context",
// "cloud_pair_request", "cloud_pair_key" and "cloud_pair_install". Each runs one job on the
// blocking pool; without the cloud client they answer "云端组件未启动", and a job that does not
// complete answers "云服务任务中断".
#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::cloud {

void start_cloud_pair_context(App& app, platform::Invocation invocation);
void start_cloud_pair_key(App& app, platform::Invocation invocation);
void start_cloud_pair_request(App& app, platform::Invocation invocation);
void start_cloud_pair_install(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::cloud
