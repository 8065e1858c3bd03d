#pragma once
// The desktop program's command line. The program takes no arguments of its own; a test build
// (QV_TEST_SEAMS) also knows the flags that point it at local servers, a data directory of the
// test's own and a WebDriver session. Anything else is refused, so a mistyped flag never starts
// a window that silently ignores it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace shell {

// Whether this build carries the test flags at all.
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
inline constexpr bool kTestSeams = true;
#else
inline constexpr bool kTestSeams = false;
#endif

struct Arguments {
  // Test builds only; without them the program behaves as the release build.
  std::optional<std::filesystem::path> data_dir;    // --data-dir DIR
  std::optional<std::filesystem::path> extra_root;  // --extra-root PEM: trusted besides the built-in roots
  std::vector<std::string> host_overrides;          // --override-host NAME=HOST:PORT, repeatable
  bool automation = false;                          // --automation: started by WebKitWebDriver
  bool print_titles = false;                        // QUIRAVELLE_TEST_PRINT_TITLES set in the environment
};

// Reads argv[1..]; the error is the line for standard error.
core::Result<Arguments> read_arguments(int argc, const char* const* argv);

// Applies the test flags that reach into the core (extra root, host overrides); a no-op in a
// release build. The error is the line for standard error.
core::Status apply_test_seams(const Arguments& arguments);

}  // namespace shell
