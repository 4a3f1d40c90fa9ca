/*
 * Parses one JSON text into a Value tree. The nlohmann parser reports events, and the Builder puts
 * each value straight into its place in the tree, using a stack of pointers to the containers
 * still open. A callback that returns false stops the parse, and finish() then gives the first
 * recorded error instead of the tree. Members are appended as they come, which is why repeated
 * keys and their order survive.
 */
#include "quorvel/json/value.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::json {
namespace {

// Builds our Value tree from nlohmann's event stream.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return put(Value{nullptr}); }
    bool boolean(bool v) override { return put(Value{v}); }
    bool number_integer(number_integer_t v) override { return put(Value{static_cast<std::int64_t>(v)}); }
    // Non-negative integers arrive here. Those that fit are stored as int64 so that a number has
    // one form: 5 becomes int64, 9223372036854775808 stays uint64.
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return put(Value{static_cast<std::int64_t>(v)});
        return put(Value{static_cast<std::uint64_t>(v)});
    }
    // Integers too large for 64 bits also arrive here, already turned into a double.
    bool number_float(number_float_t v, const string_t&) override {
        return put(Value{static_cast<double>(v)});
    }
    bool string(string_t& v) override { return put(Value{std::move(v)}); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value{Value::Object{}}); }
    // The member starts with a placeholder value, which slot() hands out to be overwritten when
    // the value's own event follows.
    bool key(string_t& k) override {
        std::get<Value::Object>(stack_.back()->data).push_back(Member{std::move(k), Value{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{Value::Array{}}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        return fail_with(ex.what());
    }

    // Moves the tree out, so it can be called once per Builder.
    Result<Value> finish(bool ok) {
        if (!ok || !error_.empty())
            return quorvel::fail(error_.empty() ? "invalid JSON" : error_, ErrorKind::invalid_input);
        return std::move(root_);
    }

  private:
    // Where the next value goes: the root, the end of the innermost array, or the last key's slot.
    Value* slot() {
        if (stack_.empty()) return &root_;
        Value* top = stack_.back();
        if (auto* arr = std::get_if<Value::Array>(&top->data)) return &arr->emplace_back();
        return &std::get<Value::Object>(top->data).back().value;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        // Checked before anything is added. The limit also bounds code that recurses over the
        // finished tree, such as append_value.
        if (stack_.size() >= max_depth) return fail_with("JSON nested too deeply");
        Value* target = slot();
        *target = std::move(v);
        stack_.push_back(target);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    bool fail_with(std::string message) {
        // The first message is kept, as it is closest to the cause.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Value root_;
    // These pointers stay valid because a container grows only while it is the innermost open one.
    // Adding an element may move its siblings, but by then the pointers to those siblings have
    // been popped.
    std::vector<Value*> stack_;
    std::string error_;
};

}  // namespace

// The cases follow the order of the alternatives in `data`; reordering those would make error
// texts name the wrong type. Both integer forms share one name.
std::string_view Value::type_name() const {
    switch (data.index()) {
        case 0:
            return "null";
        case 1:
            return "a boolean";
        case 2:
        case 3:
            return "an integer";
        case 4:
            return "a floating-point number";
        case 5:
            return "a string";
        case 6:
            return "an array";
        default:
            return "an object";
    }
}

Result<Value> parse(std::string_view text) {
    // nlohmann's lexer takes a zero byte for the end of the input (letting anything after it
    // through) and skips a leading byte order mark; neither belongs to one JSON value.
    if (text.find('\0') != std::string_view::npos)
        return quorvel::fail("zero byte in JSON text", ErrorKind::invalid_input);
    if (text.starts_with("\xEF\xBB\xBF"))
        return quorvel::fail("byte order mark before the JSON value", ErrorKind::invalid_input);
    Builder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return quorvel::fail(ex.what(), ErrorKind::invalid_input);
    }
    return builder.finish(ok);
}

}  // namespace quorvel::json
