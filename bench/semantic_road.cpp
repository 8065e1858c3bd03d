// The indexing road as the background tick runs it: queued mail in a test Dovecot, the fake
// knowledge service in service mode, customer_mail::semantic_step per pass. Reports the step's
// median time per embedding latency and the mails per minute per account that the 2-s pause
// then allows; the step time, bytes written per mail and a search's parts (load, embedding
// round trip, scan) as the index grows.
//   bench_semantic_road [--mails N] [--sizes 1000,10000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "assistant/embedding.hpp"
#include "assistant/semantic_service.hpp"
#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "mail/imap.hpp"
#include "mail/executor.hpp"
#include "net/host_override.hpp"
#include "support/dovecot.hpp"
#include "support/fake_norvash.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using semantic_service::Task;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. An even count yields the upper
// of the two middle values: {1, 2, 3, 4} gives index 2, hence 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The number goes into subject, Message-ID and body, so no two mails of a run are alike. The empty
// line (CRLF CRLF) ends the headers.
std::string mail_text(int i) {
  return "From: Carla <carla@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Nachricht " +
         std::to_string(i) + "\r\nMessage-ID: <bench-" + std::to_string(i) +
         "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo, dies ist die Nachricht Nummer " +
         std::to_string(i) + " mit etwas Text über Termine, Rechnungen und Reisen.\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int mails = 200;
  std::vector<std::size_t> sizes = {1'000, 10'000};
  // Arguments are read as flag and value pairs: a last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mails") mails = std::atoi(argv[i + 1]);
    if (flag == "--sizes") {
      // A given list replaces the default sizes instead of adding to them.
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
    }
  }
  core::crypto::init();
  qv_test::TrustedCa ca;
  qv_test::IssuedCert imap_cert = ca.issue("imap-server", {"localhost"}, {"127.0.0.1"});
  // Issued for the host name the service is addressed by, so that a client checking the name can
  // accept the fake.
  qv_test::IssuedCert norvash_cert = ca.issue("norvash", {std::string(norvash::kServiceHost)}, {});
  qv_test::FakeNorvash service(norvash_cert);
  service.service();
  service.route();
  qv_test::Dovecot dovecot(qv_test::DovecotOptions{imap_cert});
  const mail::AccountConfig alice = qv_test::dovecot_account(dovecot);
  // The same key names the account in the vault's map, as the active scope and in the timed search
  // below; the three must agree.
  const std::string key = core_state::mailbox_key(alice.email);

  qv_test::TempDir data_dir;
  core_state::AppState state(data_dir.path());
  vault::Data data;
  data.account = alice;
  data.accounts[key] = alice;
  data.norvash = qv_test::norvash_settings();
  // Saving has to come before hold_unlocked, which takes the data by move.
  if (!vault::save(vault::vault_path(data_dir.path()), data, qv_test::kSampleVaultPassword)) return 1;
  qv_test::hold_unlocked(state, std::move(data));
  state.scope = key;

  std::vector<std::string> ids;
  {
    auto s = mail::connect_imap(alice);
    if (!s) return 1;
    for (int i = 0; i < mails; ++i) {
      auto appended = s->append("INBOX", {}, mail_text(i));
      if (!appended || !appended->uid) return 1;
      // The id is built from the UIDVALIDITY and UID the server reports for the append, so the
      // queued tasks point at mails that really exist. A mail without a reported UID ends the run.
      ids.push_back(mail::message_id(*appended->uid_validity, *appended->uid));
    }
    (void)s->logout();
  }
  const std::filesystem::path index_file = semantic_service::index_path(data_dir.path());
  // Refills the queue in the unlocked vault's memory, without saving it. The guard is released on
  // return, before any step runs.
  auto queue_all = [&] {
    auto guard = state.vault.lock();
    auto& pending = (**guard)->data.embedding_pending;
    pending.clear();
    for (const std::string& id : ids) pending.push_back(Task{alice.email, "INBOX", id, ""});
  };
  // The temporary guard lives to the end of the full expression, so the size is read under the
  // lock.
  auto pending = [&] { return (**state.vault.lock())->data.embedding_pending.size(); };

  std::printf("Indexing %d queued mails, one account, the real step (the tick's 2-s pause left out):\n", mails);
  std::printf("| embedding latency | median step | mails/min/account at the 2-s pause | file after the last mail (every step writes it whole) |\n");
  std::printf("|---|---|---|---|\n");
  for (double delay : {0.0, 0.05, 0.2}) {
    // Index and backup both go, so that no latency starts with entries of the one before. Removing
    // a file that does not exist is no error, as on the first round.
    std::filesystem::remove(index_file);
    std::filesystem::remove(vault::backup_path(index_file));
    queue_all();
    std::vector<double> steps;
    while (pending() > 0) {
      // Set again before every step and outside the timed span; at 0 nothing is delivered.
      if (delay > 0) service.deliver(semantic_service::kEmbeddingsPath.data(), {{"delay", delay}});
      const auto start = Clock::now();
      customer_mail::semantic_step(state);
      steps.push_back(seconds_since(start));
      // A step that leaves its task queued would keep this loop going forever. With 200 mails it
      // ends after 401 steps.
      if (steps.size() > static_cast<std::size_t>(mails) * 2) break;  // a failing step
    }
    const double step = median(steps);
    // Counts one mail per step plus the pause: a step of 0.1 s gives 60 / 2.1 = 28.6 mails per
    // minute, and even a step of no length could not exceed 30.
    std::printf("| %.0f ms | %.1f ms | %.1f | %ju |\n", delay * 1000, step * 1000, 60.0 / (2.0 + step),
                static_cast<std::uintmax_t>(std::filesystem::file_size(index_file)));
  }

  // A grown index: filler entries of another account with full-length unit vectors.
  std::printf("\nOne step and one search as the index grows:\n");
  std::printf("| entries | file | step | search: load | embedding round trip | scan |\n|---|---|---|---|---|---|\n");
  auto search_key = semantic_service::search_key(state);
  if (!search_key) return 1;
  const std::string api_key(qv_test::norvash_settings().api_key.view());
  // A fixed seed repeats the same vectors in every run with the same sizes; the generator is not
  // reset between sizes.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (std::size_t size : sizes) {
    semantic::Index index{semantic_service::index_space(api_key)};
    for (std::size_t n = 0; n < size; ++n) {
      semantic::Vector v(semantic_service::kDimensions);
      // Independent normal components give directions spread evenly over the sphere, with no
      // cluster that would favour the search.
      for (float& x : v) x = normal(random);
      // The numbered id keeps the entries distinct, and their account differs from the one
      // searched below.
      semantic::Document doc{"", 0, "mailbox-filler", "filler-" + std::to_string(n), "h", "Füller", "INBOX", "1:1"};
      if (!index.insert(index.space, std::move(doc), std::move(v))) return 1;
    }
    // The step and the load below are not handed this index object, so it has to be on disk before
    // either is timed.
    if (!semantic::save_index(index_file, index, search_key->view())) return 1;
    // Queues everything, then cuts the queue to its first task, so that the timed step has a
    // single mail to index. The inner block frees the lock before that step.
    queue_all();
    {
      auto guard = state.vault.lock();
      (**guard)->data.embedding_pending.resize(1);
    }
    auto start = Clock::now();
    customer_mail::semantic_step(state);
    const double step = seconds_since(start);

    start = Clock::now();
    auto loaded = semantic_service::load_index(state, api_key);
    const double load = seconds_since(start);
    start = Clock::now();
    auto query = semantic_service::embed(*qv_test::held_data(state).norvash, {"Rechnung für die Reise"});
    const double embed = seconds_since(start);
    // Checked only after both timings are taken, and before the search dereferences either result.
    if (!loaded.index || !query) return 1;
    start = Clock::now();
    // A single text was embedded, so its vector is the front one; it is moved out because the
    // query is not needed again.
    auto hits = loaded.index->search(loaded.index->space, key, std::move(query->front()));
    const double scan = seconds_since(start);
    if (!hits) return 1;
    // The index in memory still holds only the filler; the one added is the mail the step indexed,
    // so size 1000 is reported as 1001. The file is measured after that step, in units of 1024 *
    // 1024 bytes.
    std::printf("| %zu | %.1f MiB | %.2f s | %.2f s | %.1f ms | %.1f ms |\n", index.size() + 1,
                std::filesystem::file_size(index_file) / 1048576.0, step, load, embed * 1000, scan * 1000);
  }
  net::testing::clear_host_overrides();
  return 0;
}
