#pragma once
// The random source of the cloud client's keys, nonces and identifiers: the operating system's
// generator (through OpenSSL), with a seam through which a test installs its own bytes to check a
// seal against a fixed vector.
#include <cstdint>
#include <span>

namespace quorvel::crypto {

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // Fills all of `out`; a source that cannot deliver ends the process rather than hand out
    // guessable bytes.
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Fills `out` from the installed source (the system's unless a test installed another).
void random_fill(std::span<std::uint8_t> out);

// Installs `source` for every later random_fill() of this process while it lives; the previous
// source comes back when it ends. Tests only.
class ScopedRandomSource {
  public:
    explicit ScopedRandomSource(RandomSource& source);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

  private:
    RandomSource* previous_;
};

}  // namespace quorvel::crypto
