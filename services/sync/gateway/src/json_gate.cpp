#include "json_gate.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace quorvel::sync {
namespace {

// Records what makes a text unacceptable while nlohmann's parser walks it; returning false
// stops the walk.
class Gate : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string problem;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    // Integers come here too when they do not fit 64 bits; the text is the number as written.
    bool number_float(number_float_t, const string_t& text) override {
        return fits_numeric(text) || stop("JSON number out of range");
    }
    bool string(string_t& value) override { return plain(value); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return deeper();
    }
    bool key(string_t& key) override {
        if (!plain(key)) return false;
        if (!keys_.back().insert(key).second) return stop("repeated key in a JSON object");
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return deeper(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // 406: a number past a double's range, which the gateway could not read either.
        return stop(error.id == 406 ? "JSON number out of range" : "not a JSON text");
    }

  private:
    std::vector<std::set<std::string>> keys_;
    int depth_ = 0;

    bool stop(const char* why) {
        if (problem.empty()) problem = why;
        return false;
    }
    bool deeper() { return ++depth_ <= json_depth_limit || stop("JSON nested too deep"); }
    bool plain(const std::string& text) {
        return text.find('\0') == std::string::npos || stop("zero character in a JSON string");
    }
};

}  // namespace

bool fits_numeric(std::string_view number) {
    // PostgreSQL's numeric keeps the digits after the decimal point as written less the exponent
    // (its display scale, at most 16,383) and the position of the first digit in groups of four
    // (at most 32,767 groups: 131,072 digits before the point); an exponent beyond a billion it
    // refuses outright, even for zero.
    constexpr long long scale_limit = 16'383, weight_limit = 131'071, exponent_limit = 1'073'741'823;
    if (number.starts_with('-')) number.remove_prefix(1);
    auto mark = number.find_first_of(".eE");
    std::string_view whole = number.substr(0, mark), fraction, exponent;
    if (mark != std::string_view::npos && number[mark] == '.') {
        number.remove_prefix(mark + 1);
        mark = number.find_first_of("eE");
        fraction = number.substr(0, mark);
    } else if (mark != std::string_view::npos) {
        number.remove_prefix(mark);
        mark = 0;
    }
    long long power = 0;
    if (mark != std::string_view::npos) {
        exponent = number.substr(mark + 1);
        bool negative = exponent.starts_with('-');
        if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
        for (char digit : exponent) {
            power = std::min(power * 10 + (digit - '0'), exponent_limit);
        }
        if (power >= exponent_limit) return false;
        if (negative) power = -power;
    }
    auto scale = static_cast<long long>(fraction.size()) - power;
    if (scale > scale_limit) return false;
    // The decimal position of the first digit that is not zero, 0 for the units.
    auto first = whole.find_first_not_of('0');
    long long weight = 0;
    if (first != std::string_view::npos) {
        weight = static_cast<long long>(whole.size() - first) - 1;
    } else if (auto in_fraction = fraction.find_first_not_of('0'); in_fraction != std::string_view::npos) {
        weight = -static_cast<long long>(in_fraction) - 1;
    } else {
        return true;  // zero
    }
    return weight + power <= weight_limit;
}

Outcome<void> check_json_text(std::string_view text) {
    // nlohmann's parser skips a byte-order mark; PostgreSQL does not.
    if (text.starts_with("\xEF\xBB\xBF"))
        return refuse(400, "INVALID_JSON", "a byte-order mark before the JSON text");
    // nlohmann's reader takes a zero byte for the end of the text and would ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        return refuse(400, "INVALID_JSON", "a zero byte in the JSON text");
    Gate gate;
    bool whole = nlohmann::json::sax_parse(text, &gate, nlohmann::json::input_format_t::json, true);
    if (!whole || !gate.problem.empty()) {
        return refuse(400, "INVALID_JSON", gate.problem.empty() ? "not a JSON text" : gate.problem);
    }
    return {};
}

}  // namespace quorvel::sync
