#pragma once
// A test with its own X server and one X11Clipboard on it whose changes can be awaited.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/testing/x_session.hpp"

namespace quorvel::x11::testing {

// Generous limits: a healthy owner answers in milliseconds, so these only matter when it fails,
// and they hold for a loaded machine.
inline ReadLimits relaxed_limits(std::size_t max_bytes = 64 << 20) {
    return ReadLimits{10s, 10s, 30s, max_bytes};
}

class ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session_ = XSession::start({}, &error);
        ASSERT_TRUE(session_) << error;
        clipboard_ = start_clipboard();
        ASSERT_TRUE(clipboard_);
    }

    std::unique_ptr<X11Clipboard> start_clipboard() {
        ClipboardOptions options;
        options.display = session_->display();
        options.serve_step_timeout = 10s;
        options.on_change = [this](const ClipboardState&) {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        };
        options.on_ownership_lost = [this] {
            std::lock_guard lock(mutex_);
            ++lost_;
            changed_.notify_all();
        };
        auto clipboard = X11Clipboard::start(std::move(options));
        EXPECT_TRUE(clipboard) << (clipboard ? "" : clipboard.error().detail);
        return clipboard ? std::move(*clipboard) : nullptr;
    }

    // Waits until the counter has moved past `after` and the owner is of `kind`.
    ClipboardState wait_for_owner(std::uint32_t after, ClipboardOwner::Kind kind,
                                  std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] {
            auto s = clipboard_->state();
            return s.counter != after && s.owner.kind == kind;
        });
        return clipboard_->state();
    }

    int lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }

    std::unique_ptr<XSession> session_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int lost_ = 0;
};

}  // namespace quorvel::x11::testing
