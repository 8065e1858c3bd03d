// The profile sync at full size (50 mailboxes, 10,000 contacts, 30 calendar connections, 5,000
// events, about 5 MB) against the fake account server on this machine: medians of the no-op
// "auto" (GET, parse, digest) and of a run that uploads and applies (a contact changed on each
// side: PUT, apply, vault save), and the bytes the no-op moves per hour at the 30-s interval.
// Run from a Release build: bench_cloud_sync [--runs R]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cloud/profile.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/sync.hpp"
#include "core/crypto.hpp"
#include "support/fake_account.hpp"
#include "support/profile_sample.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

constexpr const char* kEmail = "max@example.de";
constexpr const char* kPassword = "Konto-Passwort-1";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_cloud_sync: %s\n", why.c_str());
  std::exit(1);
}

double timed(const std::function<void()>& run) {
  const auto begin = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  core::crypto::init();

  qv_test::TrustedCa ca;
  const qv_test::IssuedCert cert = ca.issue("fake-account", {}, {"127.0.0.1"});
  qv_test::FakeAccount server(qv_test::FakeAccount::Options{&cert, "127.0.0.1"});
  server.add_account(kEmail, kPassword);

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  vault::Data data = qv_test::profile_record(50, 10'000, 30);
  data.cloud.reset();
  // Notes of a few lines, as in the profile benchmark.
  for (addressbook::Contact& contact : data.address_book)
    for (int line = 0; line < 5; ++line) contact.notes += "\nKunde seit 2019, meist vormittags erreichbar.";
  if (!vault::save(vault::vault_path(dir.path()), data, qv_test::kSampleVaultPassword)) die("vault not saved");
  qv_test::hold_unlocked(state, std::move(data));
  if (!vault::write_durable(dir / "calendar.json", qv_test::profile_events(5'000).dump())) die("calendar.json not written");
  if (auto signed_in = cloud::login_with_otp(state, server.base_url(), kEmail, kPassword, false, ""); !signed_in)
    die("sign-in: " + signed_in.error());

  const auto sync = [&](bool expect_change) {
    auto answer = cloud::sync(state, "auto");
    if (!answer) die("sync: " + answer.error());
    if (answer->get()["uploaded"].get<bool>() != expect_change) die("unexpected answer " + answer->get().dump());
  };

  std::vector<double> noop;
  for (int i = 0; i < runs; ++i) noop.push_back(timed([&] { sync(false); }));

  std::vector<double> applying;
  for (int i = 0; i < runs; ++i) {
    // One contact changed on the server, another one here.
    json profile = server.control({{"op", "profile"}, {"email", kEmail}})["snapshot"];
    profile["credentials"]["address_book"][100 + i]["name"] = "Auf dem Server " + std::to_string(i);
    server.control({{"op", "profile"}, {"email", kEmail}, {"snapshot", profile}});
    if (!vault::mutate(state.vault, state.data_dir, [&](vault::Data& d) -> core::Status {
          d.address_book[5000 + i].name = "Auf dem Gerät " + std::to_string(i);
          return core::ok();
        }))
      die("local edit");
    applying.push_back(timed([&] { sync(true); }));
  }

  server.clear();
  sync(false);
  const auto gets = server.requests_to("/api/profile");
  if (gets.size() != 1) die("the no-op sent more than one request");
  const std::string body = server.control({{"op", "profile"}, {"email", kEmail}}).dump();

  std::printf("no-op auto (GET + parse + digest):   median %.1f ms over %d runs\n", median(noop), runs);
  std::printf("applying auto (PUT + apply + save):  median %.1f ms over %d runs\n", median(applying), runs);
  std::printf("profile answer about %.2f MB; at one no-op every 30 s: %.0f MB per hour\n", body.size() / 1e6,
              body.size() * 120 / 1e6);
  return 0;
}
