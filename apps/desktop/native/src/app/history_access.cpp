/*
 * Joins the key unlock to the store open: a key failure returns before the opener runs, so no open
 * is tried without a key.
 */
#include "app/history_access.hpp"

namespace quorvel::desktop {

Result<HistoryStore> open_history(platform::Files& files, platform::DataProtection& protection,
                                  const std::filesystem::path& data_dir, const StoreOpener& opener) {
    auto key = open_database_key(files, protection, data_dir);
    if (!key) return std::unexpected(key.error());
    auto store = opener(data_dir / database_file, key->view());
    key->wipe();
    return store;
}

}  // namespace quorvel::desktop
