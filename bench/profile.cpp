// The synchronised profile at full size: 50 mailboxes, 10,000 contacts, 30 calendar connections
// and 5,000 events (about 5 MB). Medians of the local snapshot with its digest, the check of an
// incoming snapshot, and the three-way merge against bases with a change on each side.
// Run from a Release build: bench_profile [--runs R]
#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "core/crypto.hpp"
#include "support/profile_sample.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Medians of wall time and of this thread's processor time (which the machine's other load
// does not inflate).
struct Times {
  double wall_ms, cpu_ms;
};

Times measure(int runs, const std::function<void()>& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_begin = thread_cpu_ms();
    run();
    cpu.push_back(thread_cpu_ms() - cpu_begin);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  return {median(wall), median(cpu)};
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_profile: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  core::crypto::init();

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  vault::Data data = qv_test::profile_record(50, 10'000, 30);
  // Notes of a few lines, as an address book kept for years has them.
  for (addressbook::Contact& contact : data.address_book)
    for (int line = 0; line < 5; ++line) contact.notes += "\nKunde seit 2019, meist vormittags erreichbar.";
  qv_test::hold_unlocked(state, std::move(data));
  const json events = qv_test::profile_events(5'000);
  if (!vault::write_durable(dir / "calendar.json", events.dump())) die("calendar.json not written");

  auto local = profile::local_snapshot(state);
  if (!local) die(local.error());
  const std::size_t bytes = profile::canonical_json(local->credentials).size() + profile::canonical_json(local->calendar).size();

  // The server changed one contact, this device one event; both bases are the profile before.
  cloud::Snapshot server = *local;
  server.credentials.get()["address_book"][5000]["name"] = "Geändert auf dem Server";
  cloud::Snapshot device = *local;
  device.calendar.get()[2500]["title"] = "Geändert auf dem Gerät";

  std::string revision;
  const Times snapshot_ms = measure(runs, [&] {
    auto taken = profile::local_snapshot(state);
    if (!taken) die(taken.error());
    revision = profile::digest(*taken);
  });
  const Times validate_ms = measure(runs, [&] {
    if (auto checked = profile::validate_snapshot(server); !checked) die(checked.error());
  });
  const Times merge_ms = measure(runs, [&] {
    auto merged = cloud_merge::merge_sync(*local, *local, device, server, false);
    if (!merged) die(merged.error());
  });

  std::printf("profile: %zu bytes of canonical text, %d runs, medians\n", bytes, runs);
  std::printf("                          wall ms   cpu ms\n");
  std::printf("local_snapshot + digest  %8.1f %8.1f\n", snapshot_ms.wall_ms, snapshot_ms.cpu_ms);
  std::printf("validate_snapshot        %8.1f %8.1f\n", validate_ms.wall_ms, validate_ms.cpu_ms);
  std::printf("merge_sync with bases    %8.1f %8.1f\n", merge_ms.wall_ms, merge_ms.cpu_ms);
  return 0;
}
