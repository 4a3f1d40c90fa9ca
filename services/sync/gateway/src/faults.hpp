#pragma once
// Fault rules of the test hooks: what the gateway does to the requests of one path (and, for the
// functions with actions, one action) instead of, or after, answering them. The rules live in the
// gateway that received them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "refusal.hpp"

namespace quorvel::sync {

enum class FaultEffect {
    none,      // only the delay
    status,    // answer this status and body instead
    drop,      // close the connection without an answer
    stall,     // hold the request without an answer for a while, then close the connection
    truncate,  // send the head and only the first `amount` bytes of the body, then close
    flip,      // invert the bits of the body's byte at offset `amount` (or its last byte)
    oversize,  // pad the body with spaces to `amount` bytes
    tamper,    // change one base64 character of the string value of member `member`
    shorten,   // drop the second half of the string value of member `member`
};

struct FaultRule {
    std::string path;                   // the whole request path
    std::optional<std::string> action;  // "p_action" (or "p_path") of the body; any when absent
    std::optional<std::int64_t> times;  // how many matching requests it takes; all when absent
    std::int64_t delay_ms = 0;          // waited before anything else
    FaultEffect effect = FaultEffect::none;
    bool after = false;  // status, drop and stall after the request ran instead of before
    int status = 0;
    std::string body;
    std::int64_t amount = 0;       // stall: milliseconds; truncate, flip, oversize: bytes
    std::string member;            // tamper, shorten: the JSON member whose text they change
    std::uint64_t generation = 0;  // which set of rules it was taken from (set by take)
    friend bool operator==(const FaultRule&, const FaultRule&) = default;
};

// {"rules": [{"path", "action"?, "times"?, "delayMs"?, and at most one of "status" (with
// "body"?), "drop": true, "stallMs", "truncate", "flip", "oversize", "tamper", "shorten";
// "after"?}]}
Outcome<std::vector<FaultRule>> parse_fault_rules(std::string_view json);

class FaultRules {
  public:
    void replace(std::vector<FaultRule> rules);
    // Whether a rule of this path looks at the action, so the body needs reading for it.
    bool wants_action(std::string_view path);
    // The first rule that matches, counting one of its times.
    std::optional<FaultRule> take(std::string_view path, const std::optional<std::string>& action);
    // How many requests rules were taken for since they were last replaced.
    std::uint64_t taken();
    // Whether the rules a rule was taken from (its `generation`) are still the gateway's and the
    // gateway runs: its delay or stall goes on only while they are, so new rules end it at once.
    bool current(std::uint64_t generation);
    void stop();

  private:
    std::mutex mutex_;
    std::vector<FaultRule> rules_;
    std::uint64_t generation_ = 0;
    std::uint64_t taken_ = 0;
    bool stopped_ = false;
};

// Applies the byte faults to a body: truncate gives the bytes to send, the others the new body.
// tamper and shorten keep the body valid JSON: they change the first string value of their member
// (as the service writes it, `"name": "`), tamper by moving its first base64 character from the
// middle on to the next one of the alphabet, so sealed content no longer opens; a body without
// the member stays as it is.
std::string faulted_body(const FaultRule& rule, std::string body);

}  // namespace quorvel::sync
