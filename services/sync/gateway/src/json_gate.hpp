#pragma once
// The gate every JSON text from outside passes before anything reads it: exactly one value, no
// object with a repeated key (readers would disagree on which one counts), at most 64 levels
// deep, no zero character in a string or key (the database's jsonb cannot hold it).
#include <string_view>

#include "refusal.hpp"

namespace quorvel::sync {

inline constexpr int json_depth_limit = 64;

Outcome<void> check_json_text(std::string_view text);

}  // namespace quorvel::sync
