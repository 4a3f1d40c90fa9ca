#pragma once
// The gate every JSON text from outside passes before anything reads it: exactly one value, no
// object with a repeated key (readers would disagree on which one counts), at most 64 levels
// deep, and nothing the database's jsonb refuses, so that such a text is a clear 400 here instead
// of a failure of the database: no byte-order mark before the text (JSON has none), no zero
// byte, no zero character in a string or key, no number outside what PostgreSQL's numeric holds
// (at most 131,072 digits before the decimal point and 16,383 after it, counting the exponent)
// nor outside a double's range (the gateway's own reader's). Invalid UTF-8 and lone surrogates of \u escapes
// the parser itself refuses.
#include <string_view>

#include "refusal.hpp"

namespace quorvel::sync {

inline constexpr int json_depth_limit = 64;

Outcome<void> check_json_text(std::string_view text);

// Whether PostgreSQL's numeric holds the value of a JSON number (its text as written).
bool fits_numeric(std::string_view number);

}  // namespace quorvel::sync
