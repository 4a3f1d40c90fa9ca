#pragma once
// A clipboard manager as desktops run one: whenever another client takes CLIPBOARD, it reads
// every target and takes CLIPBOARD over with the same data, so the copy outlives its program.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/x11/clipboard.hpp"

namespace quorvel::x11::testing {

class ClipboardManager {
  public:
    // Empty when it cannot connect to `display`.
    static std::unique_ptr<ClipboardManager> start(const std::string& display);
    ~ClipboardManager();

    // Waits until it has taken `count` copies over in all.
    bool wait_for_takeovers(int count, std::chrono::milliseconds limit);

  private:
    ClipboardManager() = default;
    void run();

    std::unique_ptr<X11Clipboard> clipboard_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ClipboardState> changes_;
    int takeovers_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvel::x11::testing
