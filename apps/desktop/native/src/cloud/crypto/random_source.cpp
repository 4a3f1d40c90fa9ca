/*
 * Routes random_fill() through one process-wide atomic pointer, which starts at the system source
 * and which scopes swap and restore.
 */
#include "cloud/crypto/random_source.hpp"

#include <atomic>

#include "quorvel/support/crypto.hpp"

namespace quorvel::crypto {
namespace {

class SystemRandom final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override { random_bytes(out); }
};

SystemRandom system_random;
std::atomic<RandomSource*> installed{&system_random};

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
    installed.load()->fill(out);
}

ScopedRandomSource::ScopedRandomSource(RandomSource& source) : previous_(installed.exchange(&source)) {}

// Nested scopes must end in reverse order, or this store brings back the wrong source.
ScopedRandomSource::~ScopedRandomSource() {
    installed.store(previous_);
}

}  // namespace quorvel::crypto
