#pragma once
// Bounded waits for what another thread or a peer does: a wait that holds until the value
// arrives, and fails after a guard instead of hanging the test. QV_WAIT_SCALE (never below 1)
// stretches the guard on a slow machine; the product's own time-outs never change.
#include <chrono>
#include <functional>

namespace qv_test {

// The default guard, far above what the awaited steps take.
inline constexpr std::chrono::milliseconds kWaitLimit{30'000};

// `limit` stretched by QV_WAIT_SCALE.
std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit = kWaitLimit);

// Polls `done` every 10 ms until it holds (true) or the stretched limit has passed (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace qv_test
