/*
 * Counts open connections in total and by key under one mutex, so that a check and the count it
 * allows are a single step. The class uses the key as given: callers pass the same bound_key
 * result to admit and release.
 */
#include "connection_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace quorvel::sync {

std::string bound_key(const std::string& address) {
    std::array<unsigned char, 16> bytes{};
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return address;
    // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!inet_ntop(AF_INET6, bytes.data(), text.data(), text.size())) return address;
    return std::string(text.data()) + "/64";
}

ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t per_address)
    : total_limit_(total), per_address_limit_(per_address) {}

bool ConnectionLimits::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (open_ >= total_limit_) return false;
    auto& count = by_address_[address];
    if (count >= per_address_limit_) {
        // The lookup above has inserted an entry for a new key; with a bound of 0 it must go
        // again.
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
