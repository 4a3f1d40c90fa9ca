#pragma once
// The one history connection of the program, with recovery from a connection that broke. A store
// call that reports `broken` (the connection is unusable for good, for example after a failed page
// read) makes the store reopen the database through the start-up path, so that one transient fault
// costs one failed call, not every call until the program restarts.
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/database_key.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel::desktop {

// How start-up opens "history.sqlite3" with the key; tests open it through a fault-injection
// file system.
using StoreOpener = std::function<Result<HistoryStore>(const std::filesystem::path& path, DatabaseKey key)>;

// Opens the history of `data_dir` as start-up does: the key from "database.key", then the store;
// the key is wiped right after the open, whatever its outcome.
Result<HistoryStore> open_history(platform::Files& files, platform::DataProtection& protection,
                                  const std::filesystem::path& data_dir, const StoreOpener& opener);

class RecoveringStore {
  public:
    using Reopen = std::function<Result<HistoryStore>()>;

    RecoveringStore(HistoryStore store, Reopen reopen)
        : store_(std::move(store)), reopen_(std::move(reopen)) {}

    // Runs `op` with the connection and returns its result. A connection left broken by an earlier
    // call is reopened first (a failed reopen is answered as a broken-connection failure, and tried
    // again at the next use); when `op` itself reports a broken connection, it is closed and
    // reopened at once, and `op`'s failure is returned.
    template <class Op>
    auto use(Op&& op) -> std::invoke_result_t<Op, HistoryStore&> {
        if (!store_) {
            auto reopened = reopen_();
            if (!reopened) return std::unexpected(Error{reopened.error().message, ErrorKind::broken});
            store_.emplace(std::move(*reopened));
            ++reopens_;
        }
        auto result = std::forward<Op>(op)(*store_);
        if (!result && result.error().kind == ErrorKind::broken) {
            store_.reset();
            if (auto reopened = reopen_()) {
                store_.emplace(std::move(*reopened));
                ++reopens_;
            }
        }
        return result;
    }

    bool connected() const { return store_.has_value(); }
    std::size_t reopens() const { return reopens_; }

  private:
    std::optional<HistoryStore> store_;
    Reopen reopen_;
    std::size_t reopens_ = 0;
};

}  // namespace quorvel::desktop
