/*
 * Sorts a received item by account first, since a different environment or owner overrides
 * everything else, and then by device and cursor into clipboard candidate or history only.
 */
#include "quorvel/model/receive_check.hpp"

namespace quorvel {

std::uint8_t compare_item(const ReceiveCheck& check, const ReceivedItemRef& item) {
    if (item.environment != check.local.environment || item.owner != check.local.owner) return other_account;
    bool candidate = check.auto_receive && check.caught_up && item.device != check.local.device &&
                     item.cursor == check.newest_cursor && item.cursor > check.head_cursor;
    return candidate ? clipboard_candidate : history_only;
}

}  // namespace quorvel
