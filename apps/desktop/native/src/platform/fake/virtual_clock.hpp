#pragma once
// Virtual time for the whole program. It moves only when a test advances it, or, in auto-advance
// mode, when a thread sleeps (the sleep then takes no real time). Every sleep is recorded, so a
// test can check the pauses of a retry loop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/api/clock.hpp"

namespace quorvel::platform::fake {

class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(std::int64_t utc_start_ms = 1'700'000'000'000);

    Duration monotonic_now() const override;
    std::int64_t now_ms() const override;
    void sleep_for(Duration duration) override;
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              Duration deadline) override;

    void advance(Duration duration);
    void set_auto_advance(bool on);
    // Every sleep asked for since the start or the last clear, in order.
    std::vector<Duration> sleeps() const;
    void clear_sleeps();
    // Threads now in sleep_for or wait_until.
    std::size_t sleepers() const;
    // Waits (in real time, at most `timeout`) until at least `count` threads sleep or wait.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same for threads in sleep_for alone. A timed wait polls (see wait_until), so its thread
    // is counted above only most of the time; a sleep is counted for as long as it lasts, which
    // makes this the count to wait for while the program's workers wait on the clock.
    std::size_t sleeping() const;
    bool wait_for_sleeping(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends every sleep and wait at once, now and later (until resume()): for stopping a program.
    void release_all();
    // Sleeps and waits take their time again.
    void resume();

  private:
    const std::int64_t utc_start_ms_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Duration now_{0};
    bool auto_advance_ = false;
    bool released_ = false;
    std::size_t sleepers_ = 0;
    std::size_t sleeping_ = 0;
    std::vector<Duration> sleeps_;
};

}  // namespace quorvel::platform::fake
