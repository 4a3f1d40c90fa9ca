#pragma once
// The two account texts of the cloud client. The account scope names the account and connection in
// the store's sync bookkeeping ("active_owner", the cursor, event, origin and "devices:" keys); the
// owner context is the associated data that binds sealed values to the environment and account,
// followed by what the value is (a device id, an event id, ...).
#include <string>
#include <string_view>

#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

// environment ":" owner, and on a temporary connection ":temporary:" and the grant's id.
std::string format_account_scope(const CloudRuntime& runtime);
std::string format_account_scope(const Secrets& session);

// environment ":" owner ":" suffix; never a temporary part.
std::string owner_context(const CloudRuntime& runtime, std::string_view suffix);
std::string owner_context(std::string_view owner, std::string_view suffix);

// The associated data of what is sealed under the recovery key, beside an item's (item_context):
// a device's profile, a capture origin by its digest, and the account's vault check, which the
// pairing code builds for an owner it holds apart from the runtime.
std::string device_context(const CloudRuntime& runtime, std::string_view device_id);
std::string origin_context(const CloudRuntime& runtime, std::string_view digest);
std::string vault_check_context(std::string_view owner);

}  // namespace quorvel::desktop::cloud
