#pragma once
// The rebuild of local groups and items from an owner's shared state in its plainest form, the
// one the store's rebuild is held to: every link and group deleted, the group list inserted, then
// every record applied with its item's links deleted and made again.
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel::testing {

Status rebuild_everything_plainly(HistoryStore& store, std::string_view owner);

}  // namespace quorvel::testing
