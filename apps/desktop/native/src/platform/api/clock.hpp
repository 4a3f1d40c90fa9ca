#pragma once
// The one source of time for every wait of the program: a monotonic clock for timeouts, sleeps and
// timed waits, and the UTC clock in milliseconds that the model and the store read (it is also
// installed as their ClockSource). Tests run the whole program on a virtual clock.
//
// What a backend must do:
// - monotonic_now() never goes backwards; its zero is arbitrary.
// - now_ms() is the current UTC time in whole milliseconds since the Unix epoch.
// - sleep_for(d) returns once monotonic_now() has moved on by at least d (d <= 0 returns at once).
// - wait_until(lock, cv, deadline) waits on `cv` with `lock` held by the caller, like
//   std::condition_variable::wait_until against monotonic_now(): it returns timeout once the
//   deadline has passed and no_timeout when woken (spuriously too). Callers re-check their
//   condition in a loop.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "quorvel/support/clock.hpp"

namespace quorvel::platform {

class Clock : public ClockSource {
  public:
    using Duration = std::chrono::nanoseconds;

    virtual Duration monotonic_now() const = 0;
    virtual void sleep_for(Duration duration) = 0;
    virtual std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                      Duration deadline) = 0;
};

}  // namespace quorvel::platform
