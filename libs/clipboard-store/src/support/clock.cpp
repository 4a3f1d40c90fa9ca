#include "quorvel/support/clock.hpp"

#include <chrono>

namespace quorvel {
namespace {

std::atomic<const ClockSource*> installed{nullptr};

std::int64_t system_now_ms() {
    using namespace std::chrono;
    // Whole milliseconds, the part below a millisecond dropped (floor also before the epoch).
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace

std::int64_t now_ms() {
    const ClockSource* source = installed.load(std::memory_order_acquire);
    return source ? source->now_ms() : system_now_ms();
}

void set_clock_source(const ClockSource* source) {
    installed.store(source, std::memory_order_release);
}

void clear_clock_source(const ClockSource* source) {
    installed.compare_exchange_strong(source, nullptr, std::memory_order_acq_rel);
}

}  // namespace quorvel
