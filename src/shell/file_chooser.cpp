/*
 * Answers the web view's request for files with the platform's native dialog. The run handler sets
 * the dialog up and returns without waiting; on_response later hands the choice to WebKit and
 * releases both the dialog and the request.
 */
#include "shell/file_chooser.hpp"

#include <vector>

namespace shell {
namespace {

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<const gchar*> names;
    for (GSList* it = files; it; it = it->next) names.push_back(static_cast<const gchar*>(it->data));
    names.push_back(nullptr);
    // The array borrows its strings from `files` and ends with a null pointer, so the list may be
    // freed only after this call.
    webkit_file_chooser_request_select_files(request, names.data());
    g_slist_free_full(files, g_free);
  } else {
    // Closing the dialog without accepting also ends here, so the request is settled either way.
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  g_object_unref(dialog);
}

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer parent) {
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(multiple ? "Dateien auswählen" : "Datei auswählen", GTK_WINDOW(parent),
                                  GTK_FILE_CHOOSER_ACTION_OPEN, "Auswählen", "Abbrechen");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(native), filter);  // the request keeps its reference
  }
  // The extra reference keeps the request alive until on_response, which drops it.
  g_signal_connect(native, "response", G_CALLBACK(on_response), g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  // TRUE tells WebKit that the request is handled here, which keeps its own chooser from opening.
  return TRUE;
}

}  // namespace

void install_file_chooser(WebKitWebView* view, GtkWindow* parent) {
  // `parent` is passed without a reference and must live as long as the view can ask for files.
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), parent);
}

}  // namespace shell
