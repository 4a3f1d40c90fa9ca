#pragma once
// Strict reading of records from a parsed Value: exact key matching, no repeated member, no float
// where an integer belongs, ranges checked, and a missing member reported by the first one missing
// in declaration order.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/json/value.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::json {

// Failure texts of the readers. Their wording is ours; nothing compares them.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key);
// The same, naming the keys the record allows, in declaration order.
Error unknown_field(std::string_view key, const std::vector<std::string_view>& allowed);
Error invalid_type(std::string_view key, std::string_view expected, const Value& found);
Error out_of_range(std::string_view key, std::string_view expected);
Error invalid_length(std::string_view what, std::size_t found, std::string_view expected);

// Basic readers. `key` names the member in failure texts.
Status read_value(const Value& v, std::string_view key, bool& out);
Status read_value(const Value& v, std::string_view key, std::string& out);
Status read_value(const Value& v, std::string_view key, std::int64_t& out);
Status read_value(const Value& v, std::string_view key, std::uint64_t& out);
Status read_value(const Value& v, std::string_view key, std::uint32_t& out);
Status read_value(const Value& v, std::string_view key, std::uint8_t& out);

// Null reads as absent; anything else is read as T.
template <class T>
Status read_value(const Value& v, std::string_view key, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    QUORVEL_TRY(read_value(v, key, inner));
    out = std::move(inner);
    return {};
}

// An array whose every element reads as T.
template <class T>
Status read_value(const Value& v, std::string_view key, std::vector<T>& out) {
    const auto* arr = v.array();
    if (!arr) return std::unexpected(invalid_type(key, "an array", v));
    std::vector<T> items;
    items.reserve(arr->size());
    for (const Value& element : *arr) {
        QUORVEL_TRY(read_value(element, key, items.emplace_back()));
    }
    out = std::move(items);
    return {};
}

// The members of one record, from its object form or (where a record allows it) its array form.
class Fields {
  public:
    // How a record accepts input.
    struct Shape {
        std::string_view record;                // for failure texts
        std::vector<std::string_view> members;  // declaration order
        bool strict = false;                    // unknown keys are refused instead of skipped
        bool array_form = false;                // a positional array is accepted too
        bool name_allowed = false;              // an unknown key's failure lists the allowed ones
    };

    // Checks the shape: an object without repeated keys (and, when strict, without unknown
    // keys), or an array of at most as many values as the record has members.
    static Result<Fields> open(const Value& v, const Shape& shape);

    // The value of a member, or nullptr when it is absent.
    const Value* find(std::string_view key) const;

    // Reads a required member into `out`; a missing one is remembered for finish().
    template <class T>
    Status required(std::string_view key, T& out) {
        const Value* v = find(key);
        if (!v) {
            if (!first_missing_) first_missing_ = std::string(key);
            return {};
        }
        return read_value(*v, key, out);
    }

    // Reads an optional member; absence leaves `out` as it is (its default).
    template <class T>
    Status optional(std::string_view key, T& out) {
        const Value* v = find(key);
        if (!v) return {};
        return read_value(*v, key, out);
    }

    // Fails naming the first required member that was missing, in the order they were asked for.
    Status finish() const;

  private:
    std::vector<std::pair<std::string_view, const Value*>> present_;
    std::optional<std::string> first_missing_;
};

// Reads an object as a map from name to string; a repeated name replaces the earlier value.
Status read_string_map(const Value& v, std::string_view key, std::map<std::string, std::string>& out);

// The first failure among the statuses, in order; success when there is none.
inline Status first_failure(std::initializer_list<Status> statuses) {
    for (const Status& st : statuses) {
        if (!st) return st;
    }
    return {};
}

// Parses `text` as one JSON value and reads it with `reader` (a function of const Value&).
template <class Reader>
auto parse_with(std::string_view text, Reader&& reader) -> decltype(reader(std::declval<const Value&>())) {
    QUORVEL_TRY_ASSIGN(Value value, parse(text));
    return reader(value);
}

}  // namespace quorvel::json
