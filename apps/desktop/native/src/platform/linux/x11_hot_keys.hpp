#pragma once
// Global hot keys through XGrabKey on the root window. A grab is made for the combination with and
// without Caps Lock and Num Lock, since X11 matches modifiers exactly; BadAccess on any of them
// means another program holds the combination. Key auto-repeat is dropped: a held key reports one
// press and one release.
#include <functional>
#include <span>
#include <vector>

#include "platform/api/hot_keys.hpp"
#include "platform/linux/hot_key_events.hpp"

namespace quorvel::linux_desktop {

class X11HotKeys final : public platform::HotKeys {
  public:
    X11HotKeys();
    ~X11HotKeys() override;
    Status register_hot_key(const platform::HotKey& key,
                            std::function<void(platform::HotKeyState)> handler) override;
    Status unregister_hot_key(const platform::HotKey& key) override;

    struct Grab : KeyGrab {
        platform::HotKey key;
        std::function<void(platform::HotKeyState)> handler;
    };
    // For the event filter.
    std::span<Grab> grabs() { return grabs_; }
    unsigned lock_modifiers() const { return lock_mask_; }

  private:
    bool filter_installed_ = false;
    unsigned lock_mask_ = 0;  // Caps Lock and Num Lock, ignored when matching a press
    std::vector<Grab> grabs_;
};

}  // namespace quorvel::linux_desktop
