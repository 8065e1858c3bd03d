// The local cost of starting an analysis, without its exchanges: the start's own steps in its
// order (request, job, sub-job, the store's take-over, the write-back of an accepted answer, the
// mail-kind step's two write-backs, the view) on a vault holding 0, 100 and 999 jobs with a
// 3 KB answer each, against one vault::save of the same record, interleaved.
// Run from a Release build: bench_norvash_start [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kEmail = "alice@example.test";

using qv_bench::median;
using qv_bench::timed;

void must(const core::Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

std::string stable_id(int n) { return core::crypto::sha256_hex("mail " + std::to_string(n)); }

// A completed answer of about 3 KB, as the service sends it.
json answer_for(const norvash::Job& job) {
  std::string summary;
  while (summary.size() < 2'600) summary += "Die Rechnung Nummer 4711 ist bis Ende Mai zu begleichen. ";
  return {{"analysisId", "ma_" + job.fingerprint.substr(0, 32)},
          {"apiVersion", "1"},
          {"accountId", job.account_id},
          {"messageId", job.message_id},
          {"status", "completed"},
          {"result",
           {{"categoryId", "rechnung"},
            {"needsReview", true},
            {"summary", summary},
            {"replyDraft", "Vielen Dank, wir überweisen den Betrag fristgerecht."},
            {"priority", "normal"},
            {"actionRequired", true}}}};
}

norvash::MailInput mail(int n) {
  norvash::MailInput m;
  m.stable_id = stable_id(n);
  m.subject = "Rechnung " + std::to_string(n);
  m.from = "billing@example.test";
  m.to = {kEmail};
  m.received_at = "2024-05-01T10:00:00Z";
  m.text = "Guten Tag, anbei die Rechnung " + std::to_string(n) + ".";
  m.source_folder = "INBOX";
  m.source_id = "1:" + std::to_string(n);
  return m;
}

// The start's steps that do not talk to the service, for a new mail whose analysis and sorting
// both complete. `stepped` runs after each step that may write the vault.
template <class Stepped>
void local_start(const core_state::AppState& state, const norvash::Config& settings, int n, Stepped&& stepped) {
  const std::string mailbox = core_state::mailbox_key(kEmail);
  const norvash::MailInput m = mail(n);
  auto request = norvash::analysis_request(settings, mailbox, m);
  if (!request) throw std::runtime_error(request.error());
  auto made = norvash_service::new_job(settings, *request, m.subject);
  if (!made) throw std::runtime_error(made.error());
  const std::string ref = norvash_service::source_ref(mailbox, m.source_folder, m.source_id);
  made->source_refs = {ref};
  auto kind = mail_kind::request_body(settings.model, *request);
  if (!kind) throw std::runtime_error(kind.error());
  made->mail_kind = std::move(*kind);
  auto job = norvash_service::start_vault_update(
      state, {mailbox + ":" + m.stable_id, *made, kEmail, settings, false, true, ref});
  if (!job) throw std::runtime_error(job.error());
  stepped();
  const Value answer(answer_for(*job));
  must(norvash::check_analysis(answer, *job));
  job->analysis = answer;
  must(norvash_service::store_job(state, *job));
  stepped();
  job->mail_kind->submitted = true;
  must(norvash_service::store_job(state, *job));
  stepped();
  auto classified = mail_kind::classify_request(*job);
  json kind_answer = answer.get();
  kind_answer["messageId"] = classified->message_id;
  kind_answer["result"]["categoryId"] = "human";
  must(norvash::check_analysis(Value(kind_answer), *classified));
  job->mail_kind->analysis = Value(std::move(kind_answer));
  job->mail_kind->pending_payload.reset();
  must(norvash_service::store_job(state, *job));
  stepped();
  (void)norvash_service::job_view(*job, 2);
}

// A save replaces the vault file by a new one: its inode changes.
std::uintmax_t inode_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no vault file");
  return info.st_ino;
}

int run(int runs) {
  core::crypto::init();
  norvash::Config settings = qv_test::norvash_settings();
  std::printf("jobs  vault bytes  save ms  start ms  saves  saves' share  start/(saves) \n");
  // A store of 1,000 refuses a new mail: 999 is the fullest store a new start can still join.
  for (int stored : {0, 100, 999}) {
    qv_test::TempDir dir;
    core_state::AppState state(dir.path());
    vault::Data data;
    data.account = qv_test::sample_account(kEmail, "Alice");
    data.accounts[core_state::mailbox_key(kEmail)] = *data.account;
    data.norvash = settings;
    for (int i = 0; i < stored; ++i) {
      auto request = norvash::analysis_request(settings, core_state::mailbox_key(kEmail), mail(-1 - i));
      auto job = norvash_service::new_job(settings, *request, "alt");
      job->analysis = Value(answer_for(*job));
      data.norvash_jobs.push_back(std::move(*job));
    }
    must(vault::save(vault::vault_path(dir.path()), data, qv_test::kSampleVaultPassword));
    qv_test::hold_unlocked(state, data);

    const auto path = vault::vault_path(dir.path());
    std::vector<double> saves, starts;
    int made = 0;
    for (int r = 0; r < runs; ++r) {
      const vault::Data before = qv_test::held_data(state);
      saves.push_back(timed([&] { must(vault::save(path, before, qv_test::kSampleVaultPassword)); }));
      starts.push_back(timed([&] { local_start(state, settings, r, [] {}); }));
      qv_test::hold_unlocked(state, before);  // the next start meets the same list
    }
    {  // one more start, untimed, counting the saves it makes
      const vault::Data before = qv_test::held_data(state);
      std::uintmax_t inode = inode_of(path);
      local_start(state, settings, runs, [&] {
        const std::uintmax_t now = inode_of(path);
        made += now != inode;
        inode = now;
      });
      qv_test::hold_unlocked(state, before);
    }
    const double save = median(saves), start = median(starts);
    std::printf("%4d  %11ju  %7.1f  %8.1f  %5d  %11.0f%%  %13.2f\n", stored,
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)), save, start, made,
                100.0 * made * save / start, start / (made * save));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  try {
    return run(runs);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
