#include "cloud/commands/cloud_commands.hpp"

#include <gtest/gtest.h>

#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using testing::Desktop;
using testing::error_of;

constexpr const char* long_text = "云端组件未启动，请退出后重试";
constexpr const char* short_text = "云端组件未启动";

TEST(CloudCommandsTest, AnswersWithoutTheCloudComponent) {
    Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    struct Case {
        const char* command;
        const char* arguments;
        std::string error;
    };
    const std::vector<Case> cases{
        {"cloud_status", "{}", long_text},
        {"cloud_send_code", R"({"email":"  a@b.example "})", long_text},
        {"cloud_send_code", R"({"email":"a b@c"})", "请输入有效邮箱"},
        {"cloud_send_code", R"({"email":"nobody"})", "请输入有效邮箱"},
        {"cloud_send_code", "{}",
         "invalid args `email` for command `cloud_send_code`: command cloud_send_code missing required key "
         "email"},
        {"cloud_login", R"({"email":"a@b","code":"012345"})", long_text},
        {"cloud_login", R"({"email":"a@b","code":" 12345"})", "请输入 6 位验证码"},
        {"cloud_login", R"({"email":"a@b","code":"12a456"})", "请输入 6 位验证码"},
        {"cloud_login", R"({"email":"a@b"})",
         "invalid args `code` for command `cloud_login`: command cloud_login missing required key code"},
        {"cloud_enable", "{}", long_text},
        {"cloud_enable", R"({"recoveryKey":null})", long_text},
        {"cloud_disable", R"({"logout":false})", long_text},
        {"cloud_disable", "{}",
         "invalid args `logout` for command `cloud_disable`: command cloud_disable missing required key "
         "logout"},
        {"cloud_recovery_key", "{}", long_text},
        {"cloud_copy_recovery_key", "{}", short_text},
        {"cloud_download_history", "{}", short_text},
        {"cloud_devices", "{}", short_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.arguments);
        EXPECT_EQ(error_of(desk.call(c.command, c.arguments)), c.error);
    }
}

TEST(CloudCommandsTest, EmailAndCodeRules) {
    EXPECT_TRUE(is_valid_email(std::string(253, 'a') + "@"));
    EXPECT_FALSE(is_valid_email(std::string(254, 'a') + "@"));
    EXPECT_TRUE(is_valid_email("\u3000a@b\u3000"));
    EXPECT_FALSE(is_valid_email(""));
    EXPECT_TRUE(is_valid_login_code("000000"));
    EXPECT_FALSE(is_valid_login_code("12345"));
    EXPECT_FALSE(is_valid_login_code("1234567"));
}

}  // namespace
}  // namespace quorvel::desktop::cloud
