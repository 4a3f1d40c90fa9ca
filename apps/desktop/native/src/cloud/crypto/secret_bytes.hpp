#pragma once
// Buffers that hold key material or plaintext secrets. Their bytes are overwritten with zeros
// before the memory goes back, also when the buffer is moved from, so that a key never outlives the
// call that used it in freed memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::crypto {

class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return bytes_; }
    std::span<std::uint8_t> span() { return bytes_; }
    // Shrinks without reallocating; the cut-off bytes are wiped first.
    void truncate(std::size_t size) {
        if (size >= bytes_.size()) return;
        secure_wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

    // Overwrites every byte with zeros and empties the buffer.
    void wipe() {
        secure_wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

  private:
    Bytes bytes_;
};

// Wipes a text or byte buffer that held a secret, or the one an optional holds (nothing when it
// holds none); the buffer keeps its size.
template <class Buffer>
void wipe_buffer(Buffer& buffer) {
    secure_wipe(buffer.data(), buffer.size());
}
template <class Buffer>
void wipe_buffer(std::optional<Buffer>& buffer) {
    if (buffer) wipe_buffer(*buffer);
}

// Wipes such a buffer when the scope ends, whatever path leaves it.
template <class Buffer>
class WipeOnExit {
  public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() { wipe_buffer(buffer_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    Buffer& buffer_;
};

}  // namespace quorvel::crypto
