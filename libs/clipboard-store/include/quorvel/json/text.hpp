#pragma once
// JSON texts of single values, for answers and payloads that are not one of the model's records.
#include <string>
#include <string_view>

namespace quorvel::json {

// The JSON string literal of `text`: quoted, with only the escapes JSON requires. Cannot fail: a
// byte sequence that is not UTF-8 is written as U+FFFD rather than refused.
std::string quote(std::string_view text);

}  // namespace quorvel::json
