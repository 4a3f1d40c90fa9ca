#pragma once
// Bringing a stored database's schema to the current one on opening.
#include "sqlite.hpp"

namespace quorvel::store_detail {

// Nothing when every object of the schema is there with its current definition (most openings:
// no write at all). Otherwise, in one transaction: triggers and views of another form are made
// again, a full-text table of another form is dropped and made again, columns added since are
// added to tables without them and filled, every missing object is created (the schema script),
// each full-text index that is new or whose content view changed is rebuilt from its content, and
// each derived table that is new is filled from what it derives from.
// Tables and indexes are otherwise never altered.
Status bring_schema_current(sqlite3* db);

}  // namespace quorvel::store_detail
