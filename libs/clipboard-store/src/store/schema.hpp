#pragma once
#include <cstdint>

namespace quorvel::store_detail {

// The schema version this program writes.
inline constexpr std::int64_t schema_version = 10;
// The version from which every text and link item carries its text fingerprint; databases below
// it are migrated on opening.
inline constexpr std::int64_t text_fingerprint_version = 9;

// Creates every table, index, view, full-text table and trigger that is missing; harmless on a
// database that already has them. The statements alone, and as one batch in a transaction of its
// own.
extern const char* const schema_statements;
extern const char* const schema_script;

// Fills shared_record_groups from the shared payloads already stored, for a database that had
// them before it had the table.
extern const char* const shared_record_groups_fill;

}  // namespace quorvel::store_detail
