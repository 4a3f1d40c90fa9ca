/*
 * Reads fault rules from JSON, hands them out to matching requests and applies the ones that
 * change the bytes of a body. parse_fault_rules() checks a whole set before replace() installs it;
 * take() then returns a copy of the first match, stamped with the generation of its set. Whoever
 * holds that copy asks current() whether it still counts, which new rules or stop() end. The rule
 * list and its counters share one mutex, while faulted_body() works on its arguments alone and
 * needs no lock.
 */
#include "faults.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "json_gate.hpp"

namespace quorvel::sync {
namespace {

std::unexpected<Refusal> invalid(std::string message) {
    return refuse(400, "INVALID_ARGUMENTS", std::move(message));
}

// Leaves out as it was and succeeds when the member is absent, so callers keep their default. A
// fraction such as 2.0 is refused. An unsigned value too large for int64 turns negative in the
// conversion and fails the low bound, which is 0 or more for the callers here.
bool read_count(const nlohmann::json& rule, const char* name, std::int64_t low, std::int64_t high,
                std::int64_t& out) {
    auto member = rule.find(name);
    if (member == rule.end()) return true;
    if (!member->is_number_integer()) return false;
    out = member->get<std::int64_t>();
    return out >= low && out <= high;
}

Outcome<FaultRule> parse_rule(const nlohmann::json& json) {
    static const std::vector<std::string> known = {"path",     "action", "times",   "delayMs",  "status",
                                                   "body",     "drop",   "stallMs", "truncate", "flip",
                                                   "oversize", "tamper", "shorten", "after"};
    if (!json.is_object()) return invalid("a fault rule must be an object");
    // Unknown names are refused, since a misspelt effect would otherwise leave a rule that does
    // nothing but match.
    for (const auto& [key, value] : json.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end())
            return invalid("unknown fault member " + key);
    }
    FaultRule rule;
    auto path = json.find("path");
    if (path == json.end() || !path->is_string() || !path->get<std::string>().starts_with("/")) {
        return invalid("a fault rule needs a path starting with /");
    }
    rule.path = path->get<std::string>();
    if (auto action = json.find("action"); action != json.end()) {
        if (!action->is_string()) return invalid("action must be a string");
        rule.action = action->get<std::string>();
    }
    // Absence is tested first because read_count() accepts it, and times must then stay empty,
    // meaning no limit. Zero is out of range: take() counts down before it compares with 0, so
    // such a rule would pass 0 and never run out.
    if (json.contains("times")) {
        std::int64_t times = 0;
        if (!read_count(json, "times", 1, 1'000'000, times)) return invalid("times must be 1 to 1000000");
        rule.times = times;
    }
    if (!read_count(json, "delayMs", 0, 600'000, rule.delay_ms))
        return invalid("delayMs must be 0 to 600000");
    if (auto after = json.find("after"); after != json.end()) {
        if (!after->is_boolean()) return invalid("after must be a boolean");
        rule.after = after->get<bool>();
    }

    // Counts the effects named instead of stopping at the first. A later one overwrites the fields
    // of an earlier one, but the check after the last group refuses such a rule.
    int effects = 0;
    if (json.contains("status")) {
        ++effects;
        std::int64_t status = 0;
        if (!read_count(json, "status", 100, 599, status)) return invalid("status must be 100 to 599");
        rule.effect = FaultEffect::status;
        rule.status = static_cast<int>(status);
        // Stock body, replaced just below when the rule brings its own.
        rule.body = R"({"code":"INJECTED_FAULT","message":"A test hook made this request fail"})";
        if (auto body = json.find("body"); body != json.end()) {
            if (!body->is_string()) return invalid("body must be a string");
            rule.body = body->get<std::string>();
        }
    } else if (json.contains("body")) {
        return invalid("body goes with status");
    }
    if (auto drop = json.find("drop"); drop != json.end()) {
        ++effects;
        // A false here is refused rather than read as no drop, so the member has one meaning.
        if (*drop != true) return invalid("drop must be true");
        rule.effect = FaultEffect::drop;
    }
    // These four share amount, with a limit for each: 600000 milliseconds for a stall, 2147483648
    // bytes for truncate and flip, 67108864 bytes for oversize.
    for (auto [name, effect, high] :
         {std::tuple{"stallMs", FaultEffect::stall, std::int64_t{600'000}},
          std::tuple{"truncate", FaultEffect::truncate, std::int64_t{1} << 31},
          std::tuple{"flip", FaultEffect::flip, std::int64_t{1} << 31},
          std::tuple{"oversize", FaultEffect::oversize, std::int64_t{64} << 20}}) {
        if (!json.contains(name)) continue;
        ++effects;
        if (!read_count(json, name, 0, high, rule.amount)) {
            return invalid(std::string(name) + " must be 0 to " + std::to_string(high));
        }
        rule.effect = effect;
    }
    for (auto [name, effect] :
         {std::pair{"tamper", FaultEffect::tamper}, std::pair{"shorten", FaultEffect::shorten}}) {
        auto member = json.find(name);
        if (member == json.end()) continue;
        ++effects;
        if (!member->is_string() || member->get<std::string>().empty())
            return invalid(std::string(name) + " must name a member");
        rule.effect = effect;
        rule.member = member->get<std::string>();
    }
    if (effects > 1) {
        return invalid(
            "a fault rule has at most one of status, drop, stallMs, truncate, flip, oversize, tamper, "
            "shorten");
    }
    // The byte faults work on a finished answer anyway, and a rule with just a delay has nothing
    // to move, so after is refused for both.
    if (rule.after && rule.effect != FaultEffect::status && rule.effect != FaultEffect::drop &&
        rule.effect != FaultEffect::stall) {
        return invalid("after goes with status, drop or stallMs");
    }
    return rule;
}

}  // namespace

Outcome<std::vector<FaultRule>> parse_fault_rules(std::string_view text) {
    // parse() throws on malformed text, so the check comes before it.
    QUORVEL_SYNC_TRY(check_json_text(text));
    auto json = nlohmann::json::parse(text);
    if (!json.is_object() || json.size() != 1 || !json.contains("rules") || !json["rules"].is_array()) {
        return invalid("the body must be {\"rules\": [...]}");
    }
    std::vector<FaultRule> rules;
    for (const auto& item : json["rules"]) {
        // One bad rule refuses the whole set, so the caller never gets part of it.
        QUORVEL_SYNC_TRY_ASSIGN(auto rule, parse_rule(item));
        rules.push_back(std::move(rule));
    }
    return rules;
}

void FaultRules::replace(std::vector<FaultRule> rules) {
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
    // Copies handed out earlier carry the old number, so current() turns false for them even if
    // the new rules are equal to the old.
    ++generation_;
    taken_ = 0;
}

bool FaultRules::wants_action(std::string_view path) {
    std::lock_guard lock(mutex_);
    return std::any_of(rules_.begin(), rules_.end(),
                       [&](const FaultRule& rule) { return rule.path == path && rule.action; });
}

// Order decides: a rule with an action is skipped for a request with another action or none, and a
// rule without one takes any. With a "vault" rule of times 2 before a plain drop, two vault
// requests get the first rule and the third gets the drop.
std::optional<FaultRule> FaultRules::take(std::string_view path, const std::optional<std::string>& action) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->path != path || (it->action && it->action != action)) continue;
        FaultRule rule = *it;
        rule.generation = generation_;
        // The last use erases the rule. The iterator is invalid from then on, so the copy is made
        // before and the loop is left right after.
        if (it->times && --*it->times == 0) rules_.erase(it);
        ++taken_;
        return rule;
    }
    return std::nullopt;
}

std::uint64_t FaultRules::taken() {
    std::lock_guard lock(mutex_);
    return taken_;
}

bool FaultRules::current(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return !stopped_ && generation_ == generation;
}

void FaultRules::stop() {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so rules installed after a stop are never current.
    stopped_ = true;
}

namespace {

// Where the first string value of the member lies in the body: its first and past-last byte.
std::optional<std::pair<std::size_t, std::size_t>> member_text(const std::string& body,
                                                               const std::string& name) {
    // Searches the text instead of parsing it, so the rest of the body keeps its exact bytes. The
    // spelling with a space is tried first through the whole body, then the compact one.
    for (const std::string& pattern : {"\"" + name + "\": \"", "\"" + name + "\":\""}) {
        auto at = body.find(pattern);
        if (at == std::string::npos) continue;
        std::size_t begin = at + pattern.size(), end = begin;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        // A body that ends in a backslash moves end one past its last byte, hence the limit.
        return std::pair{begin, std::min(end, body.size())};
    }
    return std::nullopt;
}

constexpr std::string_view base64_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Looks from the middle to the end, then from the start, for a base64 digit to change. AAAAAAAA
// becomes AAAABAAA; in "A---" the second half has none, so the first character becomes B. The last
// digit, /, wraps round to A. A value with no such digit stays as it is.
void tamper_text(std::string& body, std::size_t begin, std::size_t end) {
    for (std::size_t from : {begin + (end - begin) / 2, begin}) {
        for (std::size_t at = from; at < end; ++at) {
            auto digit = base64_digits.find(body[at]);
            if (digit == std::string_view::npos) continue;
            body[at] = base64_digits[(digit + 1) % base64_digits.size()];
            return;
        }
    }
}

}  // namespace

std::string faulted_body(const FaultRule& rule, std::string body) {
    auto amount = static_cast<std::size_t>(rule.amount);
    switch (rule.effect) {
        case FaultEffect::truncate:
            // Limited to the body's size because resize() would otherwise pad it with zero bytes.
            body.resize(std::min(amount, body.size()));
            break;
        case FaultEffect::flip:
            if (!body.empty()) {
                char& byte = body[std::min(amount, body.size() - 1)];
                byte = static_cast<char>(~byte);
            }
            break;
        case FaultEffect::oversize:
            // Trailing spaces are white space to a JSON reader, so a padded body still parses.
            if (body.size() < amount) body.append(amount - body.size(), ' ');
            break;
        case FaultEffect::tamper:
        case FaultEffect::shorten:
            if (auto text = member_text(body, rule.member)) {
                auto [begin, end] = *text;
                if (rule.effect == FaultEffect::tamper) {
                    tamper_text(body, begin, end);
                } else {
                    // Keeps the first half, rounded down: ABCDEFGH becomes ABCD. For the four
                    // characters a\"b the middle falls between the backslash and its quote, so the
                    // loop steps back and leaves a.
                    std::size_t cut = begin + (end - begin) / 2;
                    // Never inside an escape: the body must stay JSON.
                    while (cut > begin && body[cut - 1] == '\\') --cut;
                    body.erase(cut, end - cut);
                }
            }
            break;
        default:
            break;
    }
    return body;
}

}  // namespace quorvel::sync
