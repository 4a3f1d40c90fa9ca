#pragma once
// The bounds on open connections: so many per gateway, and so many per peer, so that no one peer
// can take every connection a gateway holds. A connection is counted from its accept to its close.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvel::sync {

// What a peer's connections are counted under: an IPv4 address as it is, an IPv6 address by its
// /64, since one subscriber is commonly given a whole /64 and could otherwise take a connection
// bound per address of it. Text that is no address stays as it is.
std::string bound_key(const std::string& address);

class ConnectionLimits {
  public:
    ConnectionLimits(std::size_t total, std::size_t per_address);

    // Counts a new connection of the peer (its bound_key); false (and nothing counted) when it would pass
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
