#include "quorvel/store/sync_state.hpp"

#include "sqlite.hpp"

namespace quorvel {

using sqlite::Statement;

Status set_sync_state(HistoryStore& store, std::string_view key, std::string_view value) {
    auto stmt = Statement::prepare(store.connection(),
                                   "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                                   "UPDATE SET value = excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    stmt->bind(2, value);
    return stmt->run();
}

}  // namespace quorvel
