#pragma once
// The associated data of an item's sealed content: the environment, the account and the event id
// (the uploading device's queue row id), never the temporary part of the scope.
#include <string>
#include <string_view>

#include "cloud/account_scope.hpp"

namespace quorvel::desktop::cloud {

inline std::string item_context(const CloudRuntime& runtime, std::string_view event_id) {
    return owner_context(runtime, event_id);
}

}  // namespace quorvel::desktop::cloud
