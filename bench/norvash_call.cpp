// One norvash::call GET round trip (a fresh connection each, as the exchange requires) against
// the test knowledge service on loopback, against Python's http.client making the same HTTPS
// request on a fresh connection (bench/http_client_reference.py), interleaved.
// Run from a Release build: bench_norvash_call [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/crypto.hpp"
#include "knowledge/norvash.hpp"
#include "support/child_process.hpp"
#include "support/fake_norvash.hpp"
#include "support/norvash_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

namespace {

constexpr const char* kPath = "/api/mail/capabilities";

using qv_bench::median;
using qv_bench::timed;

int run(int runs) {
  core::crypto::init();
  qv_test::TrustedCa ca;
  const qv_test::IssuedCert cert = ca.issue("norvash", {std::string(norvash::kServiceHost)}, {});
  qv_test::FakeNorvash service(cert);
  service.service();
  service.route();
  const norvash::Config settings = qv_test::norvash_settings();

  qv_test::TempDir dir;
  qv_test::ChildProcess reference(qv_test::ChildProcess::Options{
      {"/usr/bin/python3", std::string(QV_BENCH_DIR) + "/http_client_reference.py", "--host",
       std::string(norvash::kServiceHost), "--port", std::to_string(service.port()), "--path", kPath, "--key",
       qv_test::norvash_key(), "--cafile", ca.ca().cert_path().string()},
      dir / "reference.log", true, true});
  auto reference_run = [&] {
    if (!reference.write("get\n")) throw std::runtime_error("reference gone");
    const std::string line = reference.read_line(std::chrono::minutes(1));
    if (line.empty()) throw std::runtime_error("reference failed: " + qv_test::read_file(dir / "reference.log"));
    return std::stod(line);
  };
  auto core_run = [&] {
    auto answer = norvash::call(settings, "GET", kPath);
    if (!answer) throw std::runtime_error(answer.error());
  };
  core_run();  // warm-up on both sides
  reference_run();

  // Interleaved, so that a busy machine slows both sides alike.
  std::vector<double> core_times, reference_times;
  for (int i = 0; i < runs; ++i) {
    core_times.push_back(timed(core_run));
    reference_times.push_back(reference_run());
  }
  std::printf("runs %d, GET %s on a fresh connection each\n", runs, kPath);
  std::printf("norvash::call %.2f ms, http.client %.2f ms, ratio %.2f\n", median(core_times),
              median(reference_times), median(core_times) / median(reference_times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_runs(argc, argv, 200, run);
}
