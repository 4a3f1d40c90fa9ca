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

}  // namespace quorvel::desktop::cloud
