#pragma once
// A named group of history items.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/json/value_fwd.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

struct Group {
    std::string id;  // "group-" + UUID v4
    std::string name;
    std::int64_t created_at = 0;
    friend bool operator==(const Group&, const Group&) = default;
};

// The longest group name, in code points.
inline constexpr std::size_t max_group_name_length = 12;

// Turns a typed name into a new group (NFKC, trimmed of white space), or refuses it with the
// message the user sees.
Result<Group> validate_group_name(std::string_view name);

// The comparison key of a group name: two groups never share it.
std::string group_name_key(std::string_view name);

void serialize_group(const Group& group, std::string& out);
Result<Group> parse_group(const json::Value& value);

}  // namespace quorvel
