#include "app/save_dialog.hpp"

#include <mutex>
#include <utility>

namespace app::save_dialog {

namespace {
std::mutex hook_mutex;
Chooser& hook() {
  static Chooser chooser;
  return chooser;
}
}  // namespace

void install(Chooser chooser) {
  std::lock_guard lock(hook_mutex);
  hook() = std::move(chooser);
}

std::optional<std::filesystem::path> choose(std::string suggested_name) {
  Chooser chooser;
  {
    std::lock_guard lock(hook_mutex);
    chooser = hook();
  }
  // The dialog may stay open for minutes: the hook is called without the lock.
  if (!chooser) return std::nullopt;
  return chooser(std::move(suggested_name));
}

}  // namespace app::save_dialog
