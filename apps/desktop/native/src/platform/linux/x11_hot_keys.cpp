/*
 * Registers global shortcuts as passive key grabs on the X root window and reports their presses
 * and releases to handlers. A GDK filter, installed at the first registration, matches incoming
 * key events against the stored grabs and queues the handler on the main loop. Registering and
 * unregistering must cover the same lock-key variants, so the mask used is kept in lock_mask_.
 */
#include "platform/linux/x11_hot_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib defines Status as a macro, which would rename our own type below.
#undef Status

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace quorvel::linux_desktop {

namespace {

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

// The map holds eight rows of max_keypermod keycodes, one row per modifier. With 4 per row, Num
// Lock at entry 17 is in row 4, giving 1 << 4, which is Mod2Mask. Unused entries are 0, hence the
// check that the key exists at all.
unsigned num_lock_mask(Display* x) {
    unsigned mask = 0;
    KeyCode num_lock = XKeysymToKeycode(x, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(x);
    if (!map) return Mod2Mask;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + k] == num_lock)
                mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

std::string describe(const platform::HotKey& key) {
    std::string text;
    if (key.control) text += "Ctrl+";
    if (key.alt) text += "Alt+";
    if (key.shift) text += "Shift+";
    text += key.key == platform::HotKeyCode::v ? "V" : "Space";
    return text;
}

// A grab matches only the exact modifier state, so each shortcut is grabbed with every mix of Caps
// Lock and Num Lock. For Ctrl (4) with Num Lock on Mod2 (16) these are 4, 6, 20 and 22.
std::array<unsigned, 4> variants(unsigned lock_mask, unsigned num_mask) {
    (void)lock_mask;
    return {0u, LockMask, num_mask, LockMask | num_mask};
}

struct Press {
    std::function<void(platform::HotKeyState)> handler;
    platform::HotKeyState state;
};

// Handlers run from the main loop, not from inside the X event filter, so they may show windows.
void queue_handler(const std::function<void(platform::HotKeyState)>& handler, platform::HotKeyState state) {
    // Holds a copy of the handler, so it can still run if the shortcut is unregistered before the
    // main loop gets to it.
    auto* press = new Press{handler, state};
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer raw) -> gboolean {
            // Takes ownership back; the source runs once, so this frees the press exactly once.
            std::unique_ptr<Press> press(static_cast<Press*>(raw));
            press->handler(press->state);
            return G_SOURCE_REMOVE;
        },
        press, nullptr);
}

GdkFilterReturn filter_keys(GdkXEvent* raw, GdkEvent*, gpointer self) {
    auto* keys = static_cast<X11HotKeys*>(self);
    auto* event = static_cast<XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Lock keys and mouse buttons are removed before matching. Ctrl with Num Lock arrives as 20
    // and, with 16 among the lock modifiers, becomes 4.
    unsigned state =
        event->xkey.state & ~keys->lock_modifiers() & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    auto route = route_key_event(keys->grabs(), {event->type == KeyPress, event->xkey.keycode, state});
    if (!route.grab) return GDK_FILTER_CONTINUE;
    // An event can belong to a grab and have nothing to report; it is still removed, so GDK does
    // not process it further.
    if (route.report) queue_handler(route.grab->handler, *route.report);
    return GDK_FILTER_REMOVE;
}

}  // namespace

X11HotKeys::X11HotKeys() = default;

X11HotKeys::~X11HotKeys() {
    // The filter holds a raw pointer to this object and must not outlive it.
    if (filter_installed_) gdk_window_remove_filter(gdk_get_default_root_window(), filter_keys, this);
}

// An earlier grab of the same key is released first, so registering again replaces the handler; if
// a later step fails, the key stays unregistered.
Status X11HotKeys::register_hot_key(const platform::HotKey& key,
                                    std::function<void(platform::HotKeyState)> handler) {
    Display* x = x_display();
    if (!x) return fail("Global shortcuts need an X11 display");
    GdkDisplay* display = gdk_display_get_default();
    if (!filter_installed_) {
        // Without it a held key repeats as release-press pairs, which look like new presses.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(x, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), filter_keys, this);
        filter_installed_ = true;
    }
    (void)unregister_hot_key(key);
    unsigned num_mask = num_lock_mask(x);
    lock_mask_ = LockMask | num_mask;
    KeySym symbol = key.key == platform::HotKeyCode::v ? XK_v : XK_space;
    KeyCode keycode = XKeysymToKeycode(x, symbol);
    if (keycode == 0) return fail("The keyboard has no key for " + describe(key));
    unsigned modifiers =
        (key.control ? ControlMask : 0) | (key.alt ? Mod1Mask : 0) | (key.shift ? ShiftMask : 0);
    Window root = DefaultRootWindow(x);

    // Grab errors arrive asynchronously and would normally end the program. The trap catches them,
    // and XSync makes the server deal with all four grabs before the trap is read.
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : variants(LockMask, num_mask))
        XGrabKey(x, keycode, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
        // Release the variants that did succeed; ungrabbing one we never held is harmless.
        gdk_x11_display_error_trap_push(display);
        for (unsigned variant : variants(LockMask, num_mask))
            XUngrabKey(x, keycode, modifiers | variant, root);
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(display);
        // X answers BadAccess when another client already holds the same key and modifiers.
        if (error == BadAccess)
            return fail(describe(key) + " is already taken by another program", ErrorKind::busy);
        return fail("The X server refused the shortcut " + describe(key) + " (error " +
                    std::to_string(error) + ")");
    }
    // Stored only once all the variants were accepted, so each entry stands for a complete set of
    // grabs.
    Grab grab;
    grab.keycode = keycode;
    grab.modifiers = modifiers;
    grab.key = key;
    grab.handler = std::move(handler);
    grabs_.push_back(std::move(grab));
    return {};
}

Status X11HotKeys::unregister_hot_key(const platform::HotKey& key) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& grab) { return grab.key == key; });
    // Unregistering an unknown key succeeds, which lets registration call this unconditionally.
    if (it == grabs_.end()) return {};
    Display* x = x_display();
    if (x) {
        GdkDisplay* display = gdk_display_get_default();
        // Recovers the Num Lock bit from the stored mask, 18 without LockMask (2) giving 16, so
        // the variants are rebuilt without reading the modifier map again.
        unsigned num_mask = lock_mask_ & ~static_cast<unsigned>(LockMask);
        gdk_x11_display_error_trap_push(display);
        for (unsigned variant : variants(LockMask, num_mask))
            XUngrabKey(x, it->keycode, it->modifiers | variant, DefaultRootWindow(x));
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    // The entry goes even when there is no X display, so its handler is no longer found.
    grabs_.erase(it);
    return {};
}

}  // namespace quorvel::linux_desktop
