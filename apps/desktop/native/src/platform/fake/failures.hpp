#pragma once
// Per-operation failure switches shared by the fakes: a test names an operation and it fails, once
// or until cleared, with a text that says which operation it was.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::platform::fake {

class Failures {
  public:
    // Fails the operation from now on (times < 0) or for the next `times` calls.
    void fail(std::string_view op, int times = -1) {
        std::lock_guard lock(mutex_);
        armed_[std::string(op)] = times;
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
        if (it->second > 0 && --it->second == 0) armed_.erase(it);
        return quorvel::fail("fake " + std::string(op) + " failed", ErrorKind::io);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> armed_;
};

}  // namespace quorvel::platform::fake
