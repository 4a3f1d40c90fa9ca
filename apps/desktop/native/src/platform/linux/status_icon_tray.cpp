/*
 * Turns a tray specification into a GtkStatusIcon with a GtkMenu and forwards GTK's signals to the
 * caller's handlers. create() builds one Icon record and gives its raw address to each signal.
 * Presses and releases go through report() to the icon handler; the popup-menu signal and, if the
 * specification asks for it, a left release open the menu through show_menu(), and a chosen item
 * reaches the menu handler through on_item(). The record must keep its address while GTK can emit
 * these signals. As GTK is not thread-safe, all of this belongs on its main thread.
 */
#include "platform/linux/status_icon_tray.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib defines Status as a macro, which would rename our own type below.
#undef Status

#include <string>

namespace quorvel::linux_desktop {

// GtkStatusIcon is the XEmbed tray of GTK 3: deprecated in favour of desktop-specific services,
// and still what every XEmbed notification area shows.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct StatusIconTray::Icon {
    platform::TrayHandlers handlers;
    bool menu_on_left_click = false;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    // Pairs each item's widget with its id, because the activate signal delivers only the widget;
    // on_item() finds the id by comparing pointers.
    std::vector<std::pair<GtkWidget*, std::string>> items;
};

namespace {

using Icon = StatusIconTray::Icon;

// Buttons other than 1 and 3 are reported as middle, so an extra side button comes out that way
// too.
void report(Icon* icon, platform::TrayEventKind kind, guint button, platform::ButtonState state) {
    if (!icon->handlers.icon) return;
    platform::MouseButton which = button == 1   ? platform::MouseButton::left
                                  : button == 3 ? platform::MouseButton::right
                                                : platform::MouseButton::middle;
    icon->handlers.icon({kind, which, state});
}

// The position function takes the status icon as its data and places the menu at the icon rather
// than at the pointer.
void show_menu(Icon* icon, guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(icon->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon->icon, button,
                   time);
}

// GDK sends a double click as press, release, press, 2BUTTON_PRESS, release. The handler therefore
// gets two pressed clicks before the double_click, and a released click after it.
gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer raw) {
    auto* icon = static_cast<Icon*>(raw);
    auto kind = event->type == GDK_2BUTTON_PRESS ? platform::TrayEventKind::double_click
                                                 : platform::TrayEventKind::click;
    report(icon, kind, event->button, platform::ButtonState::pressed);
    // FALSE lets GTK carry on with its own handling, which emits popup-menu for a right click;
    // TRUE would suppress the menu.
    return FALSE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer raw) {
    auto* icon = static_cast<Icon*>(raw);
    report(icon, platform::TrayEventKind::click, event->button, platform::ButtonState::released);
    if (event->button == 1 && icon->menu_on_left_click) show_menu(icon, event->button, event->time);
    return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer raw) {
    show_menu(static_cast<Icon*>(raw), button, time);
}

void on_item(GtkMenuItem* item, gpointer raw) {
    auto* icon = static_cast<Icon*>(raw);
    for (const auto& [widget, id] : icon->items) {
        if (widget == GTK_WIDGET(item) && icon->handlers.menu) icon->handlers.menu(id);
    }
}

// Gives nullptr unless both sides are nonzero and the buffer holds exactly four bytes per pixel:
// 16 by 16 needs 1024. Casting the first factor makes the whole product a size_t.
GdkPixbuf* pixbuf_of(const platform::RgbaImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    // The pixbuf does not copy the pixels it is given, so it gets a block of its own that outlives
    // the image; g_free in the callback matches g_memdup2.
    auto* copy = static_cast<guchar*>(g_memdup2(image.pixels.data(), image.pixels.size()));
    return gdk_pixbuf_new_from_data(
        copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

}  // namespace

bool tray_host_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The manager of a screen's tray owns the X selection with that screen's number at the end,
    // such as _NET_SYSTEM_TRAY_S0; no owner means no tray.
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
}

// Defined here, where Icon is complete, because unique_ptr needs the full type to delete it.
StatusIconTray::StatusIconTray() = default;
StatusIconTray::~StatusIconTray() = default;

Result<platform::TrayCreated> StatusIconTray::create(const platform::TraySpec& spec,
                                                     platform::TrayHandlers handlers) {
    GdkPixbuf* pixbuf = pixbuf_of(spec.image);
    if (!pixbuf) return fail("The tray icon's image is empty or malformed");
    auto icon = std::make_unique<Icon>();
    icon->handlers = std::move(handlers);
    icon->menu_on_left_click = spec.menu_on_left_click;
    icon->menu = gtk_menu_new();
    for (const platform::TrayMenuItem& item : spec.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), widget);
        // The pointer stays valid after the push_back below: moving the unique_ptr does not move
        // the Icon.
        g_signal_connect(widget, "activate", G_CALLBACK(on_item), icon.get());
        icon->items.emplace_back(widget, item.id);
    }
    gtk_widget_show_all(icon->menu);
    icon->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The status icon keeps its own reference, so ours is dropped on the success and the failure
    // path alike.
    g_object_unref(pixbuf);
    if (!icon->icon) return fail("Cannot create the tray icon");
    gtk_status_icon_set_name(icon->icon, spec.id.c_str());
    gtk_status_icon_set_title(icon->icon, spec.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon->icon, spec.tooltip.c_str());
    g_signal_connect(icon->icon, "button-press-event", G_CALLBACK(on_press), icon.get());
    g_signal_connect(icon->icon, "button-release-event", G_CALLBACK(on_release), icon.get());
    g_signal_connect(icon->icon, "popup-menu", G_CALLBACK(on_popup_menu), icon.get());
    gtk_status_icon_set_visible(icon->icon, TRUE);
    icons_.push_back(std::move(icon));
    return tray_host_present() ? platform::TrayCreated::shown : platform::TrayCreated::no_tray_host;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace quorvel::linux_desktop
