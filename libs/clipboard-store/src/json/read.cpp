/*
 * Turns parsed values into typed ones and refuses what does not fit. Fields::open checks the
 * members of an object, or of an array where the shape permits one, and remembers where each known
 * member lies; later lookups go through those pointers, and finish() reports a required member
 * that was absent. Nothing is copied from the tree at that stage, so the Value must outlive the
 * Fields made from it. The single-value readers write their output only on success.
 */
#include "quorvel/json/read.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace quorvel::json {
namespace {

// Every reading failure refuses the caller's input.
Error refused(std::string text) {
    return Error{std::move(text), ErrorKind::invalid_input};
}

std::string quoted(std::string_view key) {
    return "`" + std::string(key) + "`";
}

// Integers arrive as int64 (every negative one) or uint64 (non-negative ones above INT64_MAX).
template <class Out>
Status read_integer(const Value& v, std::string_view key, Out& out, std::string_view expected) {
    using Limits = std::numeric_limits<Out>;
    if (auto* i = std::get_if<std::int64_t>(&v.data)) {
        // std::cmp_* compare by mathematical value. With plain operators and a uint64 target, -1
        // would convert to 18446744073709551615 and pass both tests.
        bool fits = std::cmp_greater_equal(*i, Limits::min()) && std::cmp_less_equal(*i, Limits::max());
        if (!fits) return std::unexpected(out_of_range(key, expected));
        out = static_cast<Out>(*i);
        return {};
    }
    // No lower bound is needed for an unsigned value. The parser uses this form just above
    // INT64_MAX, so of the widths read here only uint64 can hold such a number.
    if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
        if (!std::cmp_less_equal(*u, Limits::max())) return std::unexpected(out_of_range(key, expected));
        out = static_cast<Out>(*u);
        return {};
    }
    // Floating-point numbers end here whatever their value, so 1.0 is reported as a wrong type and
    // not as out of range.
    return std::unexpected(invalid_type(key, expected, v));
}

}  // namespace

Error missing_field(std::string_view key) {
    return refused("missing field " + quoted(key));
}
Error duplicate_field(std::string_view key) {
    return refused("duplicate field " + quoted(key));
}
Error unknown_field(std::string_view key) {
    return refused("unknown field " + quoted(key));
}
// The last name is joined with "or", the earlier ones with commas: for a, b and c the text ends in
// "expected `a`, `b` or `c`". A single name gets no separator.
Error unknown_field(std::string_view key, const std::vector<std::string_view>& allowed) {
    std::string text = "unknown field " + quoted(key) + ", expected ";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) text += i + 1 == allowed.size() ? " or " : ", ";
        text += quoted(allowed[i]);
    }
    return refused(std::move(text));
}
// The message gives the type that was found, not the value, so the content of the refused data
// stays out of it.
Error invalid_type(std::string_view key, std::string_view expected, const Value& found) {
    return refused("invalid type for " + quoted(key) + ": expected " + std::string(expected) + ", found " +
                   std::string(found.type_name()));
}
Error out_of_range(std::string_view key, std::string_view expected) {
    return refused("number out of range for " + quoted(key) + ": expected " + std::string(expected));
}
Error invalid_length(std::string_view what, std::size_t found, std::string_view expected) {
    return refused("invalid length " + std::to_string(found) + " for " + std::string(what) + ", expected " +
                   std::string(expected));
}

Status read_value(const Value& v, std::string_view key, bool& out) {
    if (auto* b = std::get_if<bool>(&v.data)) {
        out = *b;
        return {};
    }
    return std::unexpected(invalid_type(key, "a boolean", v));
}

Status read_value(const Value& v, std::string_view key, std::string& out) {
    if (auto* s = v.string()) {
        out = *s;
        return {};
    }
    return std::unexpected(invalid_type(key, "a string", v));
}

Status read_value(const Value& v, std::string_view key, std::int64_t& out) {
    return read_integer(v, key, out, "a signed 64-bit integer");
}

Status read_value(const Value& v, std::string_view key, std::uint64_t& out) {
    return read_integer(v, key, out, "an unsigned 64-bit integer");
}

Status read_value(const Value& v, std::string_view key, std::uint32_t& out) {
    return read_integer(v, key, out, "an unsigned 32-bit integer");
}

// 255 is the largest number accepted; 256 is refused instead of wrapping to 0.
Status read_value(const Value& v, std::string_view key, std::uint8_t& out) {
    return read_integer(v, key, out, "an unsigned 8-bit integer");
}

// Members are checked in text order, so the first offending one decides which failure is returned.
Result<Fields> Fields::open(const Value& v, const Shape& shape) {
    Fields fields;
    if (const auto* obj = v.object()) {
        // The set holds views of the object's own keys, which stay unchanged while it lives.
        std::unordered_set<std::string_view> seen;
        seen.reserve(obj->size());
        for (const Member& m : *obj) {
            auto known = std::find(shape.members.begin(), shape.members.end(), m.key);
            // Strictness is tested before repetition, so under a strict shape an unknown key that
            // appears twice is reported as unknown at its first appearance.
            if (known == shape.members.end() && shape.strict) {
                return std::unexpected(shape.name_allowed ? unknown_field(m.key, shape.members)
                                                          : unknown_field(m.key));
            }
            // A repeated key is refused whether or not the record knows it.
            if (!seen.insert(m.key).second) return std::unexpected(duplicate_field(m.key));
            if (known != shape.members.end()) fields.present_.emplace_back(*known, &m.value);
        }
        return fields;
    }
    if (const auto* arr = v.array(); arr && shape.array_form) {
        // Elements take their names from the shape by position. A shorter array passes: with
        // members a, b and c, `[1,2]` sets a and b and leaves c absent, which the later reads have
        // to deal with.
        if (arr->size() > shape.members.size()) {
            return std::unexpected(invalid_length(
                shape.record, arr->size(), "at most " + std::to_string(shape.members.size()) + " elements"));
        }
        for (std::size_t i = 0; i < arr->size(); ++i)
            fields.present_.emplace_back(shape.members[i], &(*arr)[i]);
        return fields;
    }
    return std::unexpected(
        invalid_type(shape.record, shape.array_form ? "an object or an array" : "an object", v));
}

// nullptr means the member is absent. A member written as null is present and gives a pointer to a
// null Value.
const Value* Fields::find(std::string_view key) const {
    for (const auto& [name, value] : present_) {
        if (name == key) return value;
    }
    return nullptr;
}

// An absent required member does not fail at the point where it is read, so a caller that skips
// this call will not learn of it.
Status Fields::finish() const {
    if (first_missing_) return std::unexpected(missing_field(*first_missing_));
    return {};
}

Status read_string_map(const Value& v, std::string_view key, std::map<std::string, std::string>& out) {
    const auto* obj = v.object();
    if (!obj) return std::unexpected(invalid_type(key, "an object of strings", v));
    // Entries are gathered aside and moved out at the end, so a failure halfway leaves `out` as it
    // was, and success replaces its old content instead of merging with it.
    std::map<std::string, std::string> entries;
    for (const Member& m : *obj) {
        const auto* s = m.value.string();
        if (!s) return std::unexpected(invalid_type(m.key, "a string", m.value));
        // A repeated key is accepted here, unlike in Fields::open, and the last one wins:
        // `{"a":"1","a":"2"}` gives a = "2".
        entries.insert_or_assign(m.key, *s);
    }
    out = std::move(entries);
    return {};
}

}  // namespace quorvel::json
