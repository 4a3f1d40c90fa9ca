/*
 * Checks when a lock turns unusable: an exception leaving the holder's scope does it, while normal
 * release and a caught exception do not.
 */
#include "app/locks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quorvel::desktop {
namespace {

TEST(LocksTest, AHolderThatFailsLeavesTheLockUnusableForGood) {
    Guarded<int> value(1);
    try {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        // Unwinding runs the guard's destructor with one uncaught exception against none at
        // locking, which marks the lock.
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.unusable());
    EXPECT_EQ(value.lock().error(), LockFailure::unusable);
    EXPECT_EQ(value.try_lock().error(), LockFailure::unusable);
}

TEST(LocksTest, NormalReleaseKeepsItUsableAndTryLockSeesABusyLock) {
    PoisonableLock lock;
    {
        auto held = lock.lock();
        ASSERT_TRUE(held);
        // Runs on another thread because try_lock on a std::mutex the caller already owns is
        // undefined.
        std::thread other([&] { EXPECT_EQ(lock.try_lock().error(), LockFailure::busy); });
        other.join();
    }
    // A failure caught inside the holder's scope is no abnormal end of the holder.
    {
        auto held = lock.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(lock.unusable());
    EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace quorvel::desktop
