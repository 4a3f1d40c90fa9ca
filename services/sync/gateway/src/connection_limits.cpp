#include "connection_limits.hpp"

namespace quorvel::sync {

ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t per_address)
    : total_limit_(total), per_address_limit_(per_address) {}

bool ConnectionLimits::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (open_ >= total_limit_) return false;
    auto& count = by_address_[address];
    if (count >= per_address_limit_) {
        if (count == 0) by_address_.erase(address);
        return false;
    }
    ++count;
    ++open_;
    return true;
}

void ConnectionLimits::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto found = by_address_.find(address);
    if (found == by_address_.end()) return;
    --open_;
    if (--found->second == 0) by_address_.erase(found);
}

std::size_t ConnectionLimits::open() {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace quorvel::sync
