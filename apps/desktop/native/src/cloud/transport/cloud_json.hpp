#pragma once
// The JSON the cloud client exchanges with the service. Values are nlohmann's json, whose objects
// are maps in ascending byte order of their keys, so that a body is written with its members in
// that order at every level, as the service's signatures and hashes expect of every client.
// Replies are read under a byte cap, and a failed reply becomes one Chinese text.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "cloud/transport/http.hpp"

namespace quorvel::desktop::cloud {

using JsonValue = nlohmann::json;

namespace reply_text {
inline constexpr std::string_view too_large = "云端响应超过限制";
inline constexpr std::string_view invalid = "云端返回了无效数据";
inline constexpr std::string_view too_many_attempts = "尝试次数过多，请稍后重新获取验证码";
inline constexpr std::string_view bad_code = "验证码无效或已过期，请重新获取";
inline constexpr std::string_view quota = "开发环境云存储已达容量上限，本机数据仍可使用";
// Followed by the status and request_failed_tail.
inline constexpr std::string_view request_failed_head = "云端请求失败（HTTP ";
inline constexpr std::string_view request_failed_tail = "），请检查登录状态或稍后重试";
}  // namespace reply_text

// The caps of the callers' replies.
inline constexpr std::size_t default_reply_cap = 1'048'576;
inline constexpr std::size_t large_reply_cap = 2 * default_reply_cap;  // metadata and pairing
inline constexpr std::size_t login_check_reply_cap = 32'768;

// Compact text; a byte sequence that is not UTF-8 is written as U+FFFD rather than refused.
std::string compact_json(const JsonValue& value);

// Exactly one JSON value with only white space around it, or nothing.
std::optional<JsonValue> parse_json(std::string_view text);
// The same, with the reader's own text when it is none.
Result<JsonValue> read_json_text(std::string_view text);

// The reply's value: a body read to its end within `cap` bytes, with a status of 200 to 299 and a
// JSON body; otherwise the text of the first failure (the client's own text for a failed read,
// then the cap, then the service's error mapped by its "code" or "message", else the status).
Result<JsonValue> read_cloud_json(const HttpReply& reply, std::size_t cap);

// {"p_action":action,"p_data":data}, compact.
std::string rpc_body(std::string_view action, const JsonValue& data);

// A string member of an object, when it is one.
const std::string* string_member(const JsonValue& value, std::string_view key);

}  // namespace quorvel::desktop::cloud
