#pragma once
// Locks that become unusable for good when a holder's work ends abnormally while holding them (an
// exception leaves the guard's scope). A later user then gets `unusable` instead of the state the
// failed holder may have left half-changed, and reports the lock's own text.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

// The texts with which users of the locks report them unusable.
namespace lock_text {
inline constexpr std::string_view data = "数据锁不可用";      // the AppRuntime lock, command jobs
inline constexpr std::string_view state = "状态锁不可用";     // the AppRuntime lock, status and capture
inline constexpr std::string_view settings = "设置锁不可用";  // settings_lock
inline constexpr std::string_view clipboard = "Clipboard lock unavailable";  // clipboard_lock
inline constexpr std::string_view ocr_task = "OCR 任务锁不可用";             // ocr_task_lock
}  // namespace lock_text

enum class LockFailure {
    unusable,  // a holder failed while holding it; it stays so
    busy,      // try_lock only: someone holds it now
};

// A lock that guards no data of its own.
class PoisonableLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!lock_) return;
            if (std::uncaught_exceptions() > exceptions_) lock_->unusable_.store(true);
            lock_->mutex_.unlock();
        }

      private:
        friend class PoisonableLock;
        explicit Guard(PoisonableLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
        PoisonableLock* lock_;
        int exceptions_;
    };

    // Waits as long as another holder keeps the lock.
    std::expected<Guard, LockFailure> lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
        return checked();
    }

    // Never waits.
    std::expected<Guard, LockFailure> try_lock() {
        if (!mutex_.try_lock()) return std::unexpected(LockFailure::busy);
        return checked();
    }

    bool unusable() const { return unusable_.load(); }

    // How many threads wait in lock() now. The mutex does not hand itself over: a holder that takes
    // it again at once after giving it back can keep them waiting, unless it lets them in first.
    int waiting() const { return waiting_.load(); }

  private:
    std::expected<Guard, LockFailure> checked() {
        if (unusable_.load()) {
            mutex_.unlock();
            return std::unexpected(LockFailure::unusable);
        }
        return Guard(this);
    }

    std::mutex mutex_;
    std::atomic<bool> unusable_{false};
    std::atomic<int> waiting_{0};
};

// A value reached only under its PoisonableLock.
template <class T>
class Guarded {
  public:
    class Guard {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Guard(PoisonableLock::Guard held, T* value) : held_(std::move(held)), value_(value) {}
        PoisonableLock::Guard held_;
        T* value_;
    };

    explicit Guarded(T value) : value_(std::move(value)) {}

    std::expected<Guard, LockFailure> lock() { return wrap(lock_.lock()); }
    std::expected<Guard, LockFailure> try_lock() { return wrap(lock_.try_lock()); }
    bool unusable() const { return lock_.unusable(); }
    int waiting() const { return lock_.waiting(); }

  private:
    std::expected<Guard, LockFailure> wrap(std::expected<PoisonableLock::Guard, LockFailure> held) {
        if (!held) return std::unexpected(held.error());
        return Guard(std::move(*held), &value_);
    }

    PoisonableLock lock_;
    T value_;
};

}  // namespace quorvel::desktop
