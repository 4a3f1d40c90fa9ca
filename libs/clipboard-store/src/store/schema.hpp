#pragma once

namespace quorvel::store_detail {

// The schema version this program writes.
inline constexpr long long schema_version = 10;

// Creates every table, index, full-text table and trigger that is missing; harmless on a database
// that already has them.
extern const char* const schema_script;

}  // namespace quorvel::store_detail
