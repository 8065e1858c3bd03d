/*
 * Polls a condition against a steady-clock deadline whose length an environment variable can
 * stretch but not shorten.
 */
#include "support/wait.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace qv_test {

std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit) {
  double scale = 1;
  if (const char* text = std::getenv("QV_WAIT_SCALE")) {
    char* end = nullptr;
    const double read = std::strtod(text, &end);
    // Unparsable text, NaN and values up to 1 keep the scale at 1; infinity becomes 1000.
    if (end != text && read > 1) scale = std::min(read, 1000.0);
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * scale));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit(limit);
  // Tested before the deadline, so a condition that already holds succeeds even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv_test
