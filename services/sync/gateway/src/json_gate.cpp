#include "json_gate.hpp"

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
    bool number_float(number_float_t, const string_t&) override { return true; }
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return stop("not a JSON text");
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

Outcome<void> check_json_text(std::string_view text) {
    Gate gate;
    bool whole = nlohmann::json::sax_parse(text, &gate, nlohmann::json::input_format_t::json, true);
    if (!whole || !gate.problem.empty()) {
        return refuse(400, "INVALID_JSON", gate.problem.empty() ? "not a JSON text" : gate.problem);
    }
    return {};
}

}  // namespace quorvel::sync
