#pragma once
// Favourite-and-group metadata shared between the user's devices: the shared state of one item
// (a record, named by the item's fingerprint) or a snapshot of the whole group list.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/model/group.hpp"
#include "quorvel/support/bytes.hpp"

namespace quorvel {

struct SharedGroups {
    std::uint32_t version = 1;
    std::vector<Group> groups;  // the complete group set
    friend bool operator==(const SharedGroups&, const SharedGroups&) = default;
};

struct SharedRecord {
    std::uint32_t version = 1;
    std::string fingerprint;
    bool favorite = false;
    std::vector<std::string> group_ids;
    bool deleted = false;
    std::string reason;  // "explicit", "expired" or ""
    friend bool operator==(const SharedRecord&, const SharedRecord&) = default;
};

// Alternatives in declaration order: the group snapshot, then the record.
using SharedPayload = std::variant<SharedGroups, SharedRecord>;

// The most groups of a snapshot, and the most group ids of a record.
inline constexpr std::size_t max_shared_groups = 256;

void serialize_shared_payload(const SharedPayload& payload, std::string& out);
std::string serialize_shared_payload(const SharedPayload& payload);

Result<SharedPayload> parse_shared_payload(std::string_view text);
inline Result<SharedPayload> parse_shared_payload(ByteView bytes) {
    return parse_shared_payload(as_text(bytes));
}

// Valid, or the one text of the first check that fails.
Status validate_shared_payload(const SharedPayload& payload);

// "groups" for the snapshot; "item:" + fingerprint (unchanged, unchecked) for a record.
std::string shared_entity_key(const SharedPayload& payload);

}  // namespace quorvel
