#pragma once
// The platform's native save dialog, as the attachment command sees it: a process-wide hook
// that the window (or the headless host) installs at start-up.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app::save_dialog {

// Shows the dialog with `suggested_name` in its name field and waits until it closes.
// Answers nothing when the user cancelled, else the chosen place as a local path; an empty
// path stands for a place that is not on the local file system. Called on a worker thread,
// never on the thread that runs the dialog.
using Chooser = std::function<std::optional<std::filesystem::path>(std::string suggested_name)>;

// Replaces the hook; an empty chooser removes it.
void install(Chooser chooser);

// Asks the installed hook; without one the save counts as cancelled.
std::optional<std::filesystem::path> choose(std::string suggested_name);

}  // namespace app::save_dialog
