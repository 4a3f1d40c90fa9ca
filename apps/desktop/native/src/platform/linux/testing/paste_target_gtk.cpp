// A GTK window of another program for a paste to type into: one text entry, which pastes the way
// GTK does it. It prints "window <id>" once its top-level is mapped, then "text: <text>" each time
// the entry's text changes, on its standard output. It runs until it is killed.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void print_window(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("window %lu\n",
                static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    std::fflush(stdout);
}

void print_text(GtkEditable* entry, gpointer) {
    std::printf("text: %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "quorvel-gtk-paste-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "map-event", G_CALLBACK(print_window), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(print_text), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
