#pragma once
// One window per data directory. The lock on the directory decides who runs; the session bus
// only lets a later start bring the running window to the front (GtkApplication's single
// instance), and where there is no bus, or no window answers, the later start says so natively.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// The id on the session bus: the application's identifier for the user's own data directory;
// for any other one that identifier, ".d" and 16 hex digits of the SHA-256 of its canonical
// path, so that windows on different directories run side by side and never hand over to each
// other. Always a valid application id.
std::string application_id(const std::filesystem::path& data_dir);

// The running window's side: takes `id` on the session bus (nothing without one, nor when
// another process has it) and calls `present` on the main loop for every later start that hands
// over. Kept for the life of the process.
void serve_later_starts(const std::string& id, std::function<void()> present);

// A later start on a held directory: asks the process under `id` to present its window and
// answers true once the request is on its way; false when nobody answers under `id` (no
// session bus, or the holder is no window).
bool hand_over(const std::string& id);

// Shows `sentence` as a native message and waits until it is dismissed. With `print` (the
// title seam), "dialog: <sentence>" goes to standard output once the message is on screen.
void show_refusal(std::string_view sentence, bool print);

}  // namespace shell
