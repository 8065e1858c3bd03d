#pragma once
// The page's file choice (an <input type="file">) as a native dialog that speaks the page's
// language, whatever the system locale is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

// On the GTK main thread: the view's file requests open a modal native dialog over `parent`.
void install_file_chooser(WebKitWebView* view, GtkWindow* parent);

}  // namespace shell
