// One pass of the customer-mail hand-over over many mailboxes: a test Dovecot with one user per
// mailbox, each with new customer mail in its inbox and sent folder, and the fake knowledge
// service in service mode. Reports, per run and as medians over the runs, the pass's wall time,
// the vault saves per examined message and how long a page command waits for the vault lock
// meanwhile, and what one vault save costs alone.
// Flags: --mailboxes N (20), --per-folder N (2), --runs N (5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "mail/imap.hpp"
#include "net/host_override.hpp"
#include "state/preferences.hpp"
#include "support/dovecot.hpp"
#include "support/fake_norvash.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

std::string mail_text(const std::string& from, const std::string& to, int n) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: Anfrage " + std::to_string(n) +
         "\r\nDate: Wed, 01 May 2024 10:00:00 +0200\r\nMessage-ID: <" + std::to_string(n) + "." + to +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGuten Tag, bitte ein Angebot.\r\n";
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value below which `share` of the values lie (0.5: the median).
double quantile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is share * count, rounded down and held inside the list. Ten values with share 0.9
  // give index 9, the largest; four values with share 0.5 give index 2, the upper of the two
  // middle ones, with no averaging.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * double(values.size())))];
}
double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

}  // namespace

// Sets up server, service and vault, lets one pass store the cursors, then measures passes over
// freshly appended mail, one pass without new mail, and the save alone. Returns 1 when a checked
// step fails, 2 when a run's POST count was not the expected one, and 0 otherwise.
int main(int argc, char** argv) {
  int mailboxes = 20;
  int per_folder = 2;
  int runs = 5;
  // Flags are read in pairs with their values; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mailboxes") mailboxes = std::atoi(argv[i + 1]);
    if (flag == "--per-folder") per_folder = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  core::crypto::init();
  qv_test::TrustedCa ca;
  qv_test::IssuedCert imap_cert = ca.issue("imap-server", {"localhost"}, {"127.0.0.1"});
  qv_test::IssuedCert norvash_cert = ca.issue("norvash", {std::string(norvash::kServiceHost)}, {});
  qv_test::FakeNorvash service(norvash_cert);
  const nlohmann::json sources =
      nlohmann::json::array({{{"address", "kunde@firma.de"}, {"since", "2024-01-01T00:00:00Z"}}});
  service.service({{"sources", sources}});
  service.route();

  std::vector<qv_test::DovecotUser> users;
  for (int i = 0; i < mailboxes; ++i) users.push_back({"user" + std::to_string(i) + "@example.test", "Sesam-" + std::to_string(i)});
  qv_test::Dovecot dovecot(qv_test::DovecotOptions{imap_cert, users});

  qv_test::TempDir data_dir;
  core_state::AppState state(data_dir.path());
  vault::Data data;
  std::vector<mail::AccountConfig> accounts;
  for (const auto& user : users) {
    mail::AccountConfig account = qv_test::dovecot_account(dovecot, user.name);
    account.email = account.username = user.name;
    account.password = core::Secret(user.password);
    accounts.push_back(account);
    data.accounts[core_state::mailbox_key(account.email)] = account;
  }
  data.account = accounts.front();
  data.norvash = qv_test::norvash_settings();
  data.norvash->knowledge_storage = true;
  data.norvash->customer_mail_sync = true;
  // The vault goes to disk first and the same data is then held unlocked in `state`. The move
  // gives `data` away, so the later logins use `accounts`.
  if (!vault::save(vault::vault_path(data_dir.path()), data, qv_test::kSampleVaultPassword)) return 1;
  qv_test::hold_unlocked(state, std::move(data));
  preferences::Preferences prefs;
  if (!vault::write_durable(preferences::file_path(data_dir.path()), preferences::to_json_text(prefs))) return 1;

  customer_mail::Instant clock = customer_mail::Instant{} + std::chrono::hours(1);
  // The pass reads its time from the local variable through this reference, so adding to `clock`
  // is enough to move it on. The hook has to be removed before main returns, as the variable goes
  // with it.
  customer_mail::testing::set_clock([&clock] { return clock; });
  // Hands over the mailboxes one after another on this thread, so the wall time adds up over all
  // of them.
  auto pass = [&] {
    for (const core_state::AppState& account : state.account_states()) customer_mail::hand_over(account);
  };

  for (const auto& account : accounts) {
    auto s = mail::connect_imap(account);
    if (!s) return 1;
    (void)s->command("CREATE \"Sent\"");
    (void)s->logout();
  }
  pass();  // the first activation stores the cursors

  // Each mailbox gets per_folder messages in each of two folders: 20 * 2 * 2 = 80 by default. Each
  // run is expected to make the same number of POSTs.
  const std::size_t examined = static_cast<std::size_t>(mailboxes) * per_folder * 2;
  std::vector<double> walls, ratios, lock_medians, lock_p90s, lock_worsts;
  bool complete = true;
  // Counts on across the runs, so no later run repeats a Message-ID that was used before.
  int n = 0;
  std::printf("| run | mailboxes | examined | customer-message POSTs | pass wall time | vault saves | saves per message | "
              "page lock wait median | 90 %% | max |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (int run = 1; run <= runs; ++run) {
    for (const auto& account : accounts) {
      auto s = mail::connect_imap(account);
      if (!s) return 1;
      for (int i = 0; i < per_folder; ++i) {
        if (!s->append("INBOX", {}, mail_text("kunde@firma.de", account.email, ++n))) return 1;
        if (!s->append("Sent", {}, mail_text(account.email, "kunde@firma.de", ++n))) return 1;
      }
      (void)s->logout();
    }
    // The POSTs are counted per run, so the record has to start again here; the sources are given
    // again after the reset.
    service.reset();
    service.service({{"sources", sources}});

    // A page command's view of the vault lock while the pass runs.
    std::atomic<bool> running = true;
    // Written by the page thread alone and read after join(), so it needs no lock of its own.
    std::vector<double> waits;
    std::thread page([&] {
      while (running) {
        const auto asked = std::chrono::steady_clock::now();
        { auto guard = state.vault.lock(); }
        waits.push_back(ms(std::chrono::steady_clock::now() - asked));
        // The pause limits the probe to about 100 samples a second, so that it hardly competes
        // with the pass for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });

    clock += std::chrono::seconds(30);
    const std::uint64_t saves_before = vault::testing::saves();
    const auto started = std::chrono::steady_clock::now();
    pass();
    const double wall = ms(std::chrono::steady_clock::now() - started);
    const std::uint64_t saves = vault::testing::saves() - saves_before;
    running = false;
    page.join();

    std::size_t posts = 0;
    for (const auto& r : service.requests()) posts += r.path == customer_mail::kMessagesPath;
    // One run with a missing or extra POST keeps this false to the end. The remaining runs still
    // print their rows.
    complete = complete && posts == examined;
    const double ratio = examined ? double(saves) / double(examined) : 0.0;
    // A short pass can end before the page thread has taken a first sample, and max_element on an
    // empty list gives nothing to read.
    const double worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    walls.push_back(wall);
    ratios.push_back(ratio);
    lock_medians.push_back(median(waits));
    lock_p90s.push_back(quantile(waits, 0.9));
    lock_worsts.push_back(worst);
    std::printf("| %d | %d | %zu | %zu | %.0f ms | %llu | %.2f | %.2f ms | %.2f ms | %.0f ms |\n", run, mailboxes,
                examined, posts, wall, static_cast<unsigned long long>(saves), ratio, lock_medians.back(),
                lock_p90s.back(), worst);
  }

  // The same pass with nothing new: the capabilities, sources and folder checks alone.
  clock += std::chrono::seconds(30);
  const auto idle_started = std::chrono::steady_clock::now();
  pass();
  const double idle = ms(std::chrono::steady_clock::now() - idle_started);

  // What one of those saves costs on its own: the full encrypted save with its key derivation.
  std::vector<double> save_times;
  // Saves what the state holds, with all its accounts, into a directory of its own, so the content
  // matches that of the real saves and the live vault stays untouched.
  const vault::Data held = qv_test::held_data(state);
  qv_test::TempDir scratch;
  for (int i = 0; i < 9; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (!vault::save(vault::vault_path(scratch.path()), held, qv_test::kSampleVaultPassword)) return 1;
    save_times.push_back(ms(std::chrono::steady_clock::now() - started));
  }
  // Each run puts in one value per column, so the lock figures are medians of run values, not of
  // all samples together.
  std::printf("\nmedians over %d runs: pass %.0f ms, %.2f saves per examined message, page lock wait %.2f ms "
              "(median of run medians), %.2f ms (of run 90 %% values), %.0f ms (of run maxima); one vault save "
              "alone %.0f ms (median of 9); a pass with nothing new %.0f ms\n",
              runs, median(walls), median(ratios), median(lock_medians), median(lock_p90s), median(lock_worsts),
              median(save_times), idle);
  customer_mail::testing::set_clock({});
  net::testing::clear_host_overrides();
  return complete ? 0 : 2;
}
