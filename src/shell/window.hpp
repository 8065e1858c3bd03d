#pragma once
// The window `main`: one GTK window holding one web view that shows our own pages only,
// served from the embedded asset table under the application's own scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "shell/asset_cache.hpp"
#include "shell/bridge.hpp"

namespace shell {

struct Options {
  // Where the web view keeps the page's local storage.
  std::filesystem::path storage_dir;
  // Test seam (QUIRAVELLE_TEST_PRINT_TITLES): print each page title to standard output.
  bool print_titles = false;
  // Test seam (--automation): the view is handed to the WebDriver session that started us.
  bool automation = false;
};

class Window {
 public:
  // GTK must be initialised. Shows the window; closing it ends the GTK main loop.
  Window(const app_context::Context& context, app::Dispatcher& dispatcher, const Options& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A later start handed over: the window comes to the front where the desktop lets it. With
  // the title seam, "presented" goes to standard output.
  void present();

 private:
  const app_context::Context& context_;
  Options options_;
  AssetCache assets_{context_};
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace shell
