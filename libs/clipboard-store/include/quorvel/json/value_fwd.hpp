#pragma once
// The parsed JSON document (quorvel/json/value.hpp), named without its definition, for headers
// that only pass it by reference.

namespace quorvel::json {

struct Value;

}  // namespace quorvel::json
