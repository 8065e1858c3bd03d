// The profile sync at full size (50 mailboxes, 10,000 contacts, 30 calendar connections, 5,000
// events, about 5 MB) against the fake account server on this machine: medians of the no-op
// "auto" (GET, parse, digest) and of a run that uploads and applies (a contact changed on each
// side: PUT, apply, vault save), and the bytes the no-op moves per hour at the 30-s interval.
// Beside the no-op, in alternating runs, a reference that does the least the no-op must do with
// the JSON library alone: the same GET, the answer parsed, the canonical text of the same local
// profile and its SHA-256, and the two sides' calendar and credentials compared.
// Run from a Release build: bench_cloud_sync [--runs R]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/profile.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/sync.hpp"
#include "core/crypto.hpp"
#include "net/http.hpp"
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

// The reference: one GET of the profile as the client sends it, the answer parsed, the local
// profile built as JSON (calendar.json parsed, the record's members without the device-local
// ones), its canonical text hashed, and both sides compared. True when they are equal.
bool reference_noop(const core_state::AppState& state, const std::string& base_url, const std::string& cookie,
                    const std::string& expected_revision) {
  net::http::Request request;
  request.url = base_url + "/api/profile";
  request.headers = {{"X-Tavolind-Request", "1"}, {"Cookie", cookie}};
  request.max_body = 32'000'000;
  request.timeout = std::chrono::minutes(5);
  auto response = net::http::perform(request);
  if (!response || response->status != 200) die("reference GET failed");
  const json answer = json::parse(response->body.view());

  std::ifstream file(state.data_dir / "calendar.json", std::ios::binary);
  const std::string calendar_text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const json calendar = json::parse(calendar_text);
  json credentials;
  {
    auto guard = state.vault.lock();
    if (!guard || !**guard) die("vault locked");
    // The record's members without the seven that stay on the device.
    credentials = json::parse(vault::to_json_text((**guard)->data, {"search_key", "mail_cache_key",
                                                                     "customer_mail_cursors", "embedding_pending",
                                                                     "embedding_failures", "cloud", "incoming_cursors"})
                                  .view());
  }

  // No floats in the profile: the library's compact dump is the canonical text here.
  const std::string text =
      "{\"version\":1,\"credentials\":" + credentials.dump() + ",\"calendar\":" + calendar.dump() + "}";
  if (core::crypto::sha256_hex(text) != expected_revision) die("reference digest differs from the session's");

  const json& server = answer.at("snapshot");
  if (answer.at("revision").get<std::string>() != expected_revision) return false;
  if (server.at("calendar") != calendar) return false;
  // The credentials apart from "account".
  const json& theirs = server.at("credentials");
  if (theirs.size() - theirs.count("account") != credentials.size() - credentials.count("account")) return false;
  for (const auto& [name, value] : credentials.items()) {
    if (name == "account") continue;
    const auto other = theirs.find(name);
    if (other == theirs.end() || *other != value) return false;
  }
  return true;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  core::crypto::init();
  // A busy machine may keep the fake server from answering within the client's own time-out.
  cloud::testing::set_timeout(std::chrono::minutes(5));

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

  // A run that finds nothing to do answers exactly this (merges name `supplemented` too).
  const auto noop_sync = [&] {
    auto answer = cloud::sync(state, "auto");
    if (!answer) die("sync: " + answer.error());
    if (answer->get() != json{{"changed", false}, {"uploaded", false}}) die("not a no-op: " + answer->get().dump());
  };

  // The first no-op after sign-in also normalises the server's profile once; later ones know it
  // is its own normal form.
  const double first_noop = timed(noop_sync);
  std::string cookie, revision;
  {
    auto session = cloud::load_session(state, cloud::Bases::skip);
    if (!session) die("session: " + session.error());
    cookie = std::string(session->cookie.view());
    revision = session->local_revision;
  }
  std::vector<double> noop, reference;
  const std::string load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    // The two take turns, starting alternately.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        noop.push_back(timed(noop_sync));
      } else {
        reference.push_back(timed([&] {
          if (!reference_noop(state, server.base_url(), cookie, revision)) die("reference found a difference");
        }));
      }
    }
  }
  const std::string load_after = load_average();
  // Printed at once: the applying runs below take long on a busy machine.
  std::printf("no-op auto (GET + parse + digest):   median %.1f ms over %d runs\n", median(noop), runs);
  std::printf("reference (GET, parse, hash, compare): median %.1f ms; no-op / reference %.2f\n", median(reference),
              median(noop) / median(reference));
  std::string each;
  for (int i = 0; i < runs; ++i)
    each += (i ? ", " : "") + std::to_string(static_cast<long>(noop[i])) + "/" +
            std::to_string(static_cast<long>(reference[i]));
  std::printf("  each run, no-op/reference ms: %s | load before %s, after %s\n", each.c_str(), load_before.c_str(),
              load_after.c_str());
  std::printf("  first no-op after sign-in (normalises the server's profile once): %.1f ms\n", first_noop);
  std::fflush(stdout);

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

  std::printf("applying auto (PUT + apply + save):  median %.1f ms over %d runs\n", median(applying), runs);
  std::printf("profile answer about %.2f MB; at one no-op every 30 s: %.0f MB per hour\n", body.size() / 1e6,
              body.size() * 120 / 1e6);
  return 0;
}
