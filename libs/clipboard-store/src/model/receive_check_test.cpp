/*
 * Runs compare_item over a table that starts from one accepted item and then breaks one condition
 * after another, to show that each is needed by itself.
 */
#include "quorvel/model/receive_check.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CompareItem, DecidesAccountHistoryOrClipboard) {
    const DeviceIdentity local{"env", "acct", "desk"};
    // The first case has head 10 and newest 12, with item 12 from another device. Moving the head
    // to 12 or the item to 11 turns it into history only.
    struct Case {
        const char* id;
        std::uint64_t head, newest;
        bool auto_receive, caught_up;
        ReceivedItemRef item;
        std::uint8_t want;
    } cases[] = {
        {"candidate", 10, 12, true, true, {"env", "acct", "phone", 12}, clipboard_candidate},
        {"other-account", 10, 12, true, true, {"env", "acct2", "phone", 12}, other_account},
        {"other-environment", 10, 12, true, true, {"env2", "acct", "phone", 12}, other_account},
        {"account-prefix", 10, 12, true, true, {"env", "acc", "phone", 12}, other_account},
        {"own-device", 10, 12, true, true, {"env", "acct", "desk", 12}, history_only},
        {"at-the-head", 12, 12, true, true, {"env", "acct", "phone", 12}, history_only},
        {"not-the-newest", 10, 12, true, true, {"env", "acct", "phone", 11}, history_only},
        {"receiving-off", 10, 12, false, true, {"env", "acct", "phone", 12}, history_only},
        {"not-caught-up", 10, 12, true, false, {"env", "acct", "phone", 12}, history_only},
        // The cursors compare unsigned.
        {"above-int64", 1, 1ull << 63, true, true, {"env", "acct", "phone", 1ull << 63}, clipboard_candidate},
    };
    for (const Case& c : cases) {
        // In the last case the cursor is 2 to the power 63; read as signed it would be negative,
        // fall below head 1 and give history_only.
        ReceiveCheck check{c.head, c.newest, local, c.auto_receive, c.caught_up};
        EXPECT_EQ(compare_item(check, c.item), c.want) << c.id;
    }
}

}  // namespace
}  // namespace quorvel
