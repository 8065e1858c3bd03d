#pragma once
// Services the command layer calls whose subsystem is not there yet. Each answers "Diese
// Funktion ist noch nicht verfügbar." (see pending.cpp); callers switch to the real service
// when it arrives and the line goes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"

namespace app::pending {

inline constexpr const char* kNotAvailable = "Diese Funktion ist noch nicht verfügbar.";

// The router's and the quick commands' services. Records of subsystems not built yet travel
// as JSON values; their readers (the `*_arg` entries) read the payload member `config` or
// `message` and answer "Ungültiges Feld: <key>" once they are real.



// The page's interim control, which answers the same sentence on the page itself until its
// service arrives: a list row's swipe bound to "summary" (runSwipe in dist/app.js; it is to
// open the swipe summary). The stored swipe choice "summary" stays as it is.

}  // namespace app::pending
