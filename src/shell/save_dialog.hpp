#pragma once
// The native save dialog behind app::save_dialog in the desktop program.
#include <gtk/gtk.h>

namespace shell {

// On the GTK main thread: from now on app::save_dialog asks a GtkFileChooserNative that is
// modal over `parent` (while that window exists). The dialog runs on the main loop; the
// asking worker waits for its answer.
void install_save_dialog(GtkWindow* parent);

}  // namespace shell
