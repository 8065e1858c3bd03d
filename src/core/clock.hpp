#pragma once
// Wall-clock time in milliseconds since the epoch (UTC), with a seam for tests.
#include <cstdint>
#include <functional>

namespace core {

std::int64_t now_ms();

// Replaces the clock for the whole process (tests); an empty function restores the system clock.
void set_clock_for_tests(std::function<std::int64_t()> clock);

}  // namespace core
