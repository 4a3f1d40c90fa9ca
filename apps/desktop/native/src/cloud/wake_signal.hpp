#pragma once
// The wake signal of "cloud-sync": a queue of capacity 1 carrying no data. Senders never wait: a
// wake-up offered while one is pending is dropped, since a woken worker starts a whole cycle
// anyway. Closing the sending side (the program going away) ends the receiver's wait.
#include <memory>

#include "platform/api/clock.hpp"

namespace quorvel::desktop::cloud {

class WakeChannel;

class WakeSender {
  public:
    explicit WakeSender(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}
    // Offers one wake-up; never waits, never fails.
    void wake() const;
    // No wake-up is taken after this; a waiting receiver returns closed.
    void close() const;
    bool closed() const;

  private:
    std::shared_ptr<WakeChannel> channel_;
};

class WakeReceiver {
  public:
    enum class Woken { wake_up, timeout, closed };
    explicit WakeReceiver(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}
    // Waits up to `timeout` on `clock` for the pending wake-up and takes it.
    Woken wait(platform::Clock& clock, platform::Clock::Duration timeout) const;
    // Whether a wake-up is pending, without taking it.
    bool pending() const;

  private:
    std::shared_ptr<WakeChannel> channel_;
};

struct WakeSignal {
    WakeSender sender;
    WakeReceiver receiver;
};

WakeSignal make_wake_signal();

}  // namespace quorvel::desktop::cloud
