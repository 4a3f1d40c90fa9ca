#pragma once
// A JSON document as read, before it becomes a record. Objects keep their members in document
// order with repeated keys intact, so that each record reader can apply its own rule for them
// (refuse a repeated member, or let a later map entry replace an earlier one). Numbers keep the
// form they were written in: an integer never silently becomes a float or the other way round.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::json {

struct Member;

struct Value {
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;
    // Signed integers are the non-negative ones that fit int64 and every negative one; larger
    // non-negative integers are held unsigned. Anything written with a fraction or exponent is a double.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }
    // A short name of the value's type, for failure texts.
    std::string_view type_name() const;
};

struct Member {
    std::string key;
    Value value;
};

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t max_depth = 128;

// Reads exactly one JSON value; only space, tab, line feed and carriage return may follow it.
// Strings must be valid UTF-8.
Result<Value> parse(std::string_view text);
inline Result<Value> parse(ByteView bytes) {
    return parse(as_text(bytes));
}

}  // namespace quorvel::json
