#pragma once
// Whether an item that arrived from another device may go onto this device's clipboard by itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// A device of one account in one cloud environment.
struct DeviceIdentity {
    std::string environment;
    std::string owner;  // the account id
    std::string device;
};

// What the sync pass knows when it has stored a batch of received items.
struct ReceiveCheck {
    std::uint64_t head_cursor = 0;    // the service's head as last fetched
    std::uint64_t newest_cursor = 0;  // the newest event of the batch meant for the clipboard, 0 if none
    const DeviceIdentity& local;      // this device
    bool auto_receive = false;        // automatic receiving on when the pass began, and still on
    bool caught_up = false;           // caught up with the head since start, no history download running
};

// One received item; the texts are the caller's, for the length of the call.
struct ReceivedItemRef {
    std::string_view environment;
    std::string_view owner;
    std::string_view device;  // the sender, as the service reports it
    std::uint64_t cursor = 0;
};

// Answers of compare_item.
inline constexpr std::uint8_t other_account = 0;        // another account scope than this device's
inline constexpr std::uint8_t history_only = 1;         // this account: into the history only
inline constexpr std::uint8_t clipboard_candidate = 2;  // may also go onto the clipboard

// 0 for another account scope; 2 when automatic receiving is on and caught up, another device sent
// the item, it is the newest clipboard event of its batch and lies past the head; else 1. Texts
// are compared as exact bytes.
std::uint8_t compare_item(const ReceiveCheck& check, const ReceivedItemRef& item);

}  // namespace quorvel
