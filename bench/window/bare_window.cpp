// The yardstick of the window benchmark: a bare WebKitGTK window of the application's size with
// one short page of text, and nothing else (no scheme, no bridge, no settings of ours).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"font: 32px sans-serif; margin: 120px 340px\"><h1>Willkommen bei WebKitGTK.</h1>"
    "<p>Ein leeres Fenster zum Vergleich.</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
