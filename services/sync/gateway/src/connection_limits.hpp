#pragma once
// The bounds on open connections: so many per gateway, and so many per peer address, so that no
// one peer can take every connection a gateway holds. A connection is counted from its accept to
// its close.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvel::sync {

class ConnectionLimits {
  public:
    ConnectionLimits(std::size_t total, std::size_t per_address);

    // Counts a new connection from the address; false (and nothing counted) when it would pass
    // either bound.
    bool admit(const std::string& address);
    // Ends the count of a connection that admit() let in.
    void release(const std::string& address);
    std::size_t open();

  private:
    std::mutex mutex_;
    std::size_t total_limit_;
    std::size_t per_address_limit_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> by_address_;
};

}  // namespace quorvel::sync
