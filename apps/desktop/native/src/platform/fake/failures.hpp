#pragma once
// Per-operation failure switches shared by the fakes: a test names an operation and it fails, once
// or until cleared, with a text that says which operation it was.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::platform::fake {

class Failures {
  public:
    // Fails the operation from now on (times < 0) or for the next `times` calls, once the next
    // `after` calls have gone through.
    void fail(std::string_view op, int times = -1, int after = 0) {
        std::lock_guard lock(mutex_);
        armed_[std::string(op)] = {times, std::nullopt, after};
    }
    // The same, with the error the system itself would give.
    void fail_with(std::string_view op, Error error, int times = -1) {
        std::lock_guard lock(mutex_);
        armed_[std::string(op)] = {times, std::move(error), 0};
    }
    void clear(std::string_view op) {
        std::lock_guard lock(mutex_);
        armed_.erase(std::string(op));
    }
    // The failure this call gets, if the operation is armed.
    Status check(std::string_view op) {
        std::lock_guard lock(mutex_);
        auto it = armed_.find(std::string(op));
        if (it == armed_.end()) return {};
        if (it->second.after > 0) {
            --it->second.after;
            return {};
        }
        Error error = it->second.error.value_or(Error{"fake " + std::string(op) + " failed", ErrorKind::io});
        if (it->second.times > 0 && --it->second.times == 0) armed_.erase(it);
        return std::unexpected(std::move(error));
    }

  private:
    struct Armed {
        int times = -1;
        std::optional<Error> error;
        int after = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Armed> armed_;
};

}  // namespace quorvel::platform::fake
