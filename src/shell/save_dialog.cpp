#include "shell/save_dialog.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/save_dialog.hpp"

namespace shell {

namespace {

using Answer = std::optional<std::filesystem::path>;

// One open dialog, shared by the waiting worker and the main loop.
class Request {
 public:
  explicit Request(std::string name) : suggested_name(std::move(name)) {}

  void finish(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      answer_ = std::move(answer);
      done_ = true;
    }
    settled_.notify_all();
  }

  Answer wait() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_; });
    return std::move(answer_);
  }

  const std::string suggested_name;

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool done_ = false;
  Answer answer_;
};

// The main loop's hold on a request: going away unanswered (the dialog destroyed, the idle
// source dropped) counts as cancelled, so the worker never waits for nothing.
struct Hold {
  std::shared_ptr<Request> request;
  ~Hold() {
    if (request) request->finish(std::nullopt);
  }
};

void release(gpointer hold) { delete static_cast<Hold*>(hold); }
void release_closure(gpointer hold, GClosure*) { release(hold); }

// Main thread only; cleared by GObject when the window goes.
GtkWindow* parent_window = nullptr;
// The thread that runs GTK: it must never wait for a dialog it would have to show itself.
std::thread::id gtk_thread;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* local = file ? g_file_get_path(file) : nullptr;
    // No local path (a remote place): an empty path, which the save refuses.
    answer = local ? std::filesystem::path(local) : std::filesystem::path();
    g_free(local);
    if (file) g_object_unref(file);
  }
  static_cast<Hold*>(data)->request->finish(std::move(answer));
  g_object_unref(dialog);
}

// Where the dialog opens: the user's download folder, else home. Left alone, GTK opens it in the
// process's working directory, which means nothing to the user.
std::string start_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

gboolean show(gpointer data) {
  // The dialog takes the request over from the idle source.
  auto hold = std::make_unique<Hold>();
  hold->request = std::move(static_cast<Hold*>(data)->request);
  // The suggested name and German labels (whatever the system locale is); no filters.
  GtkFileChooserNative* native = gtk_file_chooser_native_new("Anhang speichern", parent_window,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "Speichern", "Abbrechen");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start_folder().c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), hold->request->suggested_name.c_str());
  g_signal_connect_data(native, "response", G_CALLBACK(on_response), hold.release(), release_closure, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return G_SOURCE_REMOVE;
}

Answer choose(std::string suggested_name) {
  if (std::this_thread::get_id() == gtk_thread) return std::nullopt;
  auto request = std::make_shared<Request>(std::move(suggested_name));
  // An idle source, not g_main_context_invoke: that runs the function on the calling thread
  // whenever the loop does not hold the context at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, show, new Hold{request}, release);
  return request->wait();
}

}  // namespace

void install_save_dialog(GtkWindow* parent) {
  gtk_thread = std::this_thread::get_id();
  if (parent_window) g_object_remove_weak_pointer(G_OBJECT(parent_window), reinterpret_cast<gpointer*>(&parent_window));
  parent_window = parent;
  if (parent_window) g_object_add_weak_pointer(G_OBJECT(parent_window), reinterpret_cast<gpointer*>(&parent_window));
  app::save_dialog::install(choose);
}

}  // namespace shell
