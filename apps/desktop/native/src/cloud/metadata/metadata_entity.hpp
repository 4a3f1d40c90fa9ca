#pragma once
// Favourites and groups travel between the devices of an account as entities of the service's
// "clipboard_metadata_v1": the group list ("groups") and one entity per item, named by the item's
// keyed content digest so that the service never learns the fingerprint. Each revision carries the
// sealed SharedPayload and the few fields the service acts on in clear (favourite, group ids,
// deletion, reason). The clear fields and the entity id are proved against the sealed payload
// before anything reaches the store, so the service can neither move a revision to another entity
// nor change what it sees in clear.
//
// All of it runs with the CloudRuntime lock held; the AppRuntime lock is taken only around the
// store's call.
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "cloud/cloud_runtime.hpp"
#include "quorvel/model/shared_payload.hpp"

namespace quorvel::desktop::cloud {

namespace metadata_text {
inline constexpr std::string_view unreachable = "无法同步收藏与分组";
inline constexpr std::string_view missing_entity = "元数据标识缺失";
inline constexpr std::string_view missing_operation = "元数据操作标识缺失";
inline constexpr std::string_view bad_operation = "元数据操作标识不是有效的 UUID";
inline constexpr std::string_view no_key = "恢复密钥缺失";
inline constexpr std::string_view not_authentic = "元数据认证字段不一致";
inline constexpr std::string_view missing_revision = "元数据版本缺失";
inline constexpr std::string_view bad_revision = "元数据版本无效";
inline constexpr std::string_view bad_number = "元数据版本不是十进制整数";
}  // namespace metadata_text

// One action of "clipboard_metadata_v1" ("pull", "begin", "put", "finish") with the API token, its
// reply read within 2 MiB; on a temporary connection a request signed with the grant on the
// channel "metadata" instead, and no token is fetched.
Result<JsonValue> metadata_rpc(CloudRuntime& runtime, std::string_view action, const JsonValue& data);

// "groups" for the group list; for an item, its fingerprint keyed with the recovery key over the
// environment and the account: 64 lowercase hexadecimal digits, the item's content digest.
Result<std::string> metadata_entity_id(std::string_view owner, const SharedPayload& payload,
                                       std::string_view recovery_key);

// What the service sees of a payload in clear: {"deleted", "favorite", "groupIds", "reason"}; the
// group list is no favourite, never deleted, and lists its groups' ids in order.
JsonValue metadata_clear_fields(const SharedPayload& payload);

// The associated data of an entity's envelope: the owner context followed by "meta:", the entity
// id, ":" and the operation id.
std::string metadata_associated_data(const CloudRuntime& runtime, std::string_view entity,
                                     std::string_view operation);

// Opens a received revision, proves its entity id and clear fields against the sealed payload,
// checks its revision and hands it to the store's apply_shared_revision: with `apply`, local
// favourites and groups follow it; with `with_cursor`, its "cursor" raises the metadata cursor.
// The opened payload, or the text of the first check that fails.
Result<SharedPayload> open_metadata_entity(CloudRuntime& runtime, const AppState& app,
                                           const JsonValue& entity, bool apply, bool with_cursor);

}  // namespace quorvel::desktop::cloud
