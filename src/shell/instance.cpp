#include "shell/instance.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "app/startup.hpp"
#include "core/crypto.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestDigits = 16;

void on_activate(GApplication*, gpointer present) { (*static_cast<std::function<void()>*>(present))(); }

gboolean on_refusal_shown(GtkWidget*, GdkEvent*, gpointer sentence) {
  std::printf("dialog: %s\n", static_cast<const char*>(sentence));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

std::string application_id(const fs::path& data_dir) {
  const std::string base(app::kIdentifier);
  std::error_code error;
  if (auto own = app::data_directory(); own && fs::equivalent(data_dir, *own, error)) return base;
  // The same directory under any spelling (relative, through a link) gets the same id.
  fs::path canonical = fs::weakly_canonical(data_dir, error);
  if (error) canonical = fs::absolute(data_dir, error);
  canonical = canonical.lexically_normal();
  if (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
  // An element of an id must not begin with a digit: the letter comes first.
  return base + ".d" + core::crypto::sha256_hex(canonical.string()).substr(0, kDigestDigits);
}

void serve_later_starts(const std::string& id, std::function<void()> present) {
  if (!g_application_id_is_valid(id.c_str())) return;
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Both live as long as the process: the bus may call at any time.
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), new std::function<void()>(std::move(present)));
  GError* error = nullptr;
  // Without a bus this still succeeds, alone; a failure leaves the window as it is.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) g_clear_error(&error);
}

bool hand_over(const std::string& id) {
  if (!g_application_id_is_valid(id.c_str())) return false;
  // A launcher never takes the name itself: with nobody under it, registering fails.
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_IS_LAUNCHER);
  GError* error = nullptr;
  bool handed = false;
  if (g_application_register(G_APPLICATION(application), nullptr, &error) &&
      g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    // The request is sent in the background; it must be out before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
      handed = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_clear_error(&error);
  g_object_unref(application);
  return handed;
}

void show_refusal(std::string_view sentence, bool print) {
  const std::string text(sentence);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quiravelle");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (print) g_signal_connect(dialog, "map-event", G_CALLBACK(on_refusal_shown), const_cast<char*>(text.c_str()));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace shell
