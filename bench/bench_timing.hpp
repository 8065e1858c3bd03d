// What every benchmark program measures with: wall times in milliseconds, their median, and the
// common entrance that reads "--runs R" and reports a failed run on standard error.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace qv_bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F>
double timed(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `run(runs)` with the "--runs" of the command line (`runs` if none); a thrown error ends
// the program with 1 after its message, behind `prefix`.
template <class Run>
int main_with_runs(int argc, char** argv, int runs, Run&& run, const std::string& prefix = "") {
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  try {
    return run(runs);
  } catch (const std::exception& e) {
    std::cerr << prefix << e.what() << "\n";
    return 1;
  }
}

}  // namespace qv_bench
