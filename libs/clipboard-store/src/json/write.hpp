#pragma once
// Writing records: compact JSON, keys in declaration order, only the escapes JSON requires. The
// JSON library stays inside the library's own sources; the public headers offer serialize_* and
// encode_* instead.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvel::json {

using Json = nlohmann::ordered_json;

// Appends the compact text of `value`. Cannot fail: a byte sequence that is not UTF-8 is written
// as U+FFFD rather than refused.
void append(const Json& value, std::string& out);
std::string dump(const Json& value);

struct Value;

// Appends the compact text of a value as read: members in their order, repeated keys and the
// integer or floating-point form of each number kept.
void append_value(const Value& value, std::string& out);

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace quorvel::json
