#pragma once
// The one source of "now" for the model and the store. Tests install a ManualClock so that
// millisecond boundaries (undo windows, retention) can be hit exactly.
#include <atomic>
#include <cstdint>

namespace quorvel {

class ClockSource {
  public:
    virtual ~ClockSource() = default;
    // Whole milliseconds since the Unix epoch, UTC.
    virtual std::int64_t now_ms() const = 0;
};

// Current time through the installed source (the system clock unless a test replaced it).
std::int64_t now_ms();

// Installs `source` for every later now_ms(); nullptr restores the system clock. The source must
// outlive its installation.
void set_clock_source(const ClockSource* source);

// Restores the system clock, but only while `source` is still the installed one: an owner that
// goes away leaves a source installed after it alone.
void clear_clock_source(const ClockSource* source);

// A clock that only moves when told to.
class ManualClock final : public ClockSource {
  public:
    explicit ManualClock(std::int64_t start_ms = 0) : now_(start_ms) {}
    std::int64_t now_ms() const override { return now_.load(); }
    void set(std::int64_t ms) { now_.store(ms); }
    void advance(std::int64_t ms) { now_.fetch_add(ms); }

  private:
    std::atomic<std::int64_t> now_;
};

// Installs a ManualClock for the lifetime of the object.
class ScopedManualClock {
  public:
    explicit ScopedManualClock(std::int64_t start_ms) : clock_(start_ms) { set_clock_source(&clock_); }
    ~ScopedManualClock() { set_clock_source(nullptr); }
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;

    ManualClock& operator*() { return clock_; }
    ManualClock* operator->() { return &clock_; }

  private:
    ManualClock clock_;
};

}  // namespace quorvel
