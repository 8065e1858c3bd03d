// The desktop application: the core behind one GTK window with a web view.
#include <gtk/gtk.h>
#include <pthread.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "core/failure.hpp"
#include "shell/arguments.hpp"
#include "shell/instance.hpp"
#include "shell/window.hpp"
#include "vault/durable.hpp"

namespace {

constexpr int kStartFailed = 101;
constexpr int kBadArguments = 2;
// Another window holds the data directory and could not be brought forward.
constexpr int kHeldElsewhere = 101;
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

[[noreturn]] void stop(const std::string& line) {
  std::cerr << line << std::endl;
  std::_Exit(kStartFailed);
}

[[noreturn]] void not_started(const std::string& why) { stop("Quiravelle konnte nicht gestartet werden. " + why); }

struct ContextJob {
  std::optional<core::Result<app_context::Context>> result;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = app_context::Context::build(app_context::embedded_assets());
  return nullptr;
}

// The context is built once, on a thread of its own with an 8 MiB stack.
app_context::Context context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0) stop("unable to create thread with 8MiB stack");
  bool started = pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                 pthread_create(&thread, &attributes, build_context, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    stop("error while creating the generated application context: " +
         (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(**job.result);
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = shell::read_arguments(argc, argv);
  if (!arguments) {
    std::cerr << arguments.error() << std::endl;
    return kBadArguments;
  }
  // The window's own texts (dialogs, validation) follow the user's locale.
  std::setlocale(LC_ALL, "");
  app::init_process();
  if (auto seams = shell::apply_test_seams(*arguments); !seams) stop(seams.error());
  app_context::Context context = context_on_large_stack();

  // GTK sees no command line: its own flags are no arguments of this program either.
  int gtk_argc = 1;
  char* gtk_args[] = {argv[0], nullptr};
  char** gtk_argv = gtk_args;
  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    std::string why = error && error->message ? error->message : "Die Fensteroberfläche ist nicht verfügbar.";
    if (error) g_error_free(error);
    not_started(why);
  }
  g_set_prgname("quiravelle");
  g_set_application_name(std::string(app_context::kProductName).c_str());

  // The setup hook: data directory, the one state, the background tick.
  auto data_dir = arguments->data_dir ? core::Result<std::filesystem::path>(*arguments->data_dir) : app::data_directory();
  if (!data_dir) not_started(data_dir.error());
  // One process per data directory, decided before anything in it is read or cleaned. A later
  // start brings the running window to the front, or says why it does not open one.
  auto claimed = app::claim_data_directory(*data_dir);
  if (!claimed && claimed.error().kind != core::Kind::in_use) not_started(claimed.error().sentence);
  const std::string instance = shell::application_id(*data_dir);
  if (!claimed) {
    if (shell::hand_over(instance)) std::_Exit(0);
    std::cerr << app::kAlreadyRunning << std::endl;
    shell::show_refusal(app::kAlreadyRunning, arguments->print_titles);
    std::_Exit(kHeldElsewhere);
  }
  // Held until the process is gone.
  static const app::DataDirectory* const held = new app::DataDirectory(std::move(*claimed));
  // Taken before the window exists: the bus calls come on the main loop, once the window is there.
  static shell::Window* shown = nullptr;
  shell::serve_later_starts(instance, [] {
    if (shown) shown->present();
  });
  auto state = app::setup(*held);
  if (!state) not_started(state.error());

  try {
    app::Dispatcher dispatcher(*state);
    shell::Options options;
    options.storage_dir = *data_dir / "webview";
    // Ours and owner-only before the web view fills it; should it fail, the view makes it.
    std::error_code made;
    (void)vault::make_private_directories(options.storage_dir, made);
    options.print_titles = arguments->print_titles;
    options.automation = arguments->automation;
    shell::Window window(context, dispatcher, options);
    shown = &window;
    gtk_main();
    // Every change is durable when it is made: nothing to wait for on the way out.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    not_started(e.what());
  }
}
