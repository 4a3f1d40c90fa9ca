#pragma once
// A group of store calls of the sync client under the AppRuntime lock, its failure as the error.
#include <type_traits>

#include "app/app_state.hpp"

namespace quorvel::desktop::cloud {

template <class Op>
auto with_store(const AppState& app, Op op) -> std::invoke_result_t<Op, HistoryStore&> {
    auto runtime = app.runtime->lock();
    if (!runtime) return fail(std::string(lock_text::data));
    return (*runtime)->store.use(op);
}

}  // namespace quorvel::desktop::cloud
