#pragma once
// The full-text indexes in the form that databases written before the current index form hold:
// values indexed as they are (past a zero character, without end markers), recognised texts under
// their own rowid, read back from the tables themselves, and no index of recent captures by age.
#include "quorvel/store/history_store.hpp"

namespace quorvel::testing {

// Turns a store of the current form into that form, rows and all, in one transaction; its indexes
// are rebuilt from the rows. Aborts the test program on failure.
void install_previous_index_form(HistoryStore& store);

}  // namespace quorvel::testing
