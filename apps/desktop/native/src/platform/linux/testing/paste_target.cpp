// A window of another program for a paste to type into. It maps a top-level named after its first
// argument and prints "window <id>"; then, on each Ctrl+V it receives, it asks for CLIPBOARD as
// UTF8_STRING, as a text field would, and prints "pasted: <text>" (or "pasted nothing"), one line
// per paste, on its standard output. It runs until it is killed.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr xcb_keysym_t kLowerV = 0x76;

// Blocks for the server's reply. The 0 lets the server create a name it does not know yet; a
// failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// The keysym table is flat, with keysyms_per_keycode entries for each key, so dividing the index
// gives the key's offset: with a minimum of 8 and 7 entries per key, index 329 is keycode 8 + 47 =
// 55. The first match wins; 0 means no key has it.
xcb_keycode_t keycode_of_v(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    xcb_keycode_t found = 0;
    if (mapping) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
        for (int i = 0; i < count && !found; ++i) {
            if (syms[i] == kLowerV)
                found = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
    }
    std::free(mapping);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "quorvel-paste-target";
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(c)) return 2;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&roots);
    xcb_screen_t* screen = roots.data;

    const xcb_window_t window = xcb_generate_id(c);
    // The values must follow the order of the mask bits, lowest first: background pixel, then
    // event mask.
    const std::uint32_t values[] = {screen->white_pixel,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, 320, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    // WM_CLASS is two null-terminated strings, instance and class. The nulls count in size(), so
    // "abc" gives 8 bytes.
    const std::string wm_class = name + '\0' + name + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_map_window(c, window);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t into = atom(c, "QUORVEL_PASTED");
    const xcb_keycode_t v = keycode_of_v(c);
    xcb_flush(c);
    // Printed once the window requests are sent and the atoms and keycode are known, so a reader
    // of this line can start sending keys.
    std::printf("window %u\n", window);
    std::fflush(stdout);

    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client; masking it lets those match too.
        const auto type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS) {
            const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            // Only Control is tested, so further modifiers do not stop a paste.
            if (key->detail == v && (key->state & XCB_MOD_MASK_CONTROL)) {
                // This only asks: the owner's answer arrives later as a selection notify event.
                // Without the flush the request could stay buffered while the loop waits.
                xcb_convert_selection(c, window, clipboard, utf8, into, key->time);
                xcb_flush(c);
            }
        } else if (type == XCB_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // No property means that the selection has no owner or the conversion was refused.
            if (notify->property == XCB_ATOM_NONE) {
                std::printf("pasted nothing\n");
            } else {
                auto* reply = xcb_get_property_reply(
                    c,
                    xcb_get_property(c, 1, window, notify->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                    nullptr);
                std::string text;
                if (reply) {
                    text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<std::size_t>(xcb_get_property_value_length(reply)));
                }
                std::free(reply);
                std::printf("pasted: %s\n", text.c_str());
            }
            std::fflush(stdout);
        }
        // key and notify point into the event, so it is freed last.
        std::free(event);
    }
    return 0;
}
