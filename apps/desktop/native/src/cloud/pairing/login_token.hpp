#pragma once
// What the pairing commands read of the login's token (a JWT whose signature only the service
// checks): the account it was issued to and its expiry, from the base64url payload after the first
// ".".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::desktop::cloud {

// The texts of the login check of the pairing commands.
namespace credential_text {
inline constexpr std::string_view temporary_device = "临时授权设备不能继续授权其他设备";
inline constexpr std::string_view no_credential = "登录服务未返回凭证";
inline constexpr std::string_view invalid_credential = "登录凭证无效";
inline constexpr std::string_view account_changed = "账号已变化，请重新连接";
inline constexpr std::string_view expired = "登录已过期，请重新连接";
}  // namespace credential_text

struct LoginClaims {
    std::optional<std::string> subject;  // "sub" when it is a text
    std::int64_t expiry = 0;             // "exp" in Unix seconds; 0 unless an integer that fits
};

// "登录凭证无效" without a "."; otherwise the base64url decoder's or the JSON reader's own text when
// the payload does not read.
Result<LoginClaims> read_login_claims(std::string_view token);

}  // namespace quorvel::desktop::cloud
