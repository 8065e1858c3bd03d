// The list summaries the page asks for every 5 seconds: nv_summaries through the dispatcher for
// 100 ids of one folder on a vault holding 1,000 jobs, against the same 100 source references
// (one SHA-256 each) looked up in the same job list in a plain loop, interleaved.
// Run from a Release build: bench_norvash_summaries [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "app/dispatch_support.hpp"
#include "app/dispatcher.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash_service.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kEmail = "alice@example.test";
constexpr int kJobs = 1'000;
constexpr int kIds = 100;

using qv_bench::median;
using qv_bench::timed;

// Numbers start at 1, so folder_id(0) gives "1700000000:1". The stored jobs and the requested ids
// both go through here, which is what makes them match.
std::string folder_id(int n) { return "1700000000:" + std::to_string(n + 1); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  // The bound i + 1 < argc guarantees a value after the flag. Text that is not a number reads as 0
  // and is raised to 1, so the medians have at least one sample.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  core::crypto::init();

  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  const std::string mailbox = core_state::mailbox_key(kEmail);
  vault::Data data;
  data.account = qv_test::sample_account(kEmail, "Alice");
  data.accounts[mailbox] = *data.account;
  data.norvash = qv_test::norvash_settings();
  for (int n = 0; n < kJobs; ++n) {
    norvash::Job job;
    job.fingerprint = core::crypto::sha256_hex("job " + std::to_string(n));
    job.idempotency_key = "tavolind-" + job.fingerprint.substr(0, 36);
    job.account_id = mailbox;
    job.message_id = core::crypto::sha256_hex("mail " + std::to_string(n));
    job.title = "Nachricht " + std::to_string(n);
    job.category_ids = {"rechnung", "anfrage"};
    // The reference must be built from the same mailbox, folder and id as in the plain loop below,
    // or that loop finds nothing.
    job.source_refs = {norvash_service::source_ref(mailbox, "INBOX", folder_id(n))};
    job.analysis = Value(json{{"analysisId", "ma_" + job.fingerprint.substr(0, 32)},
                              {"status", "completed"},
                              {"result", {{"summary", "Kurzfassung der Nachricht " + std::to_string(n)}}}});
    data.norvash_jobs.push_back(std::move(job));
  }
  // Copied before data is moved into the state, so the plain loop searches the same jobs in the
  // same order.
  const std::vector<norvash::Job> jobs = data.norvash_jobs;
  qv_test::hold_unlocked(state, std::move(data));

  // The list page shows the newest mail; its jobs are spread over the whole store.
  std::vector<std::string> ids;
  // The step is 1,000 / 100 = 10, so the ids belong to jobs 0, 10, 20 up to 990, and each one has
  // a job to find.
  for (int i = 0; i < kIds; ++i) ids.push_back(folder_id(i * (kJobs / kIds)));
  const std::string args = json{{"folder", "INBOX"}, {"ids", ids}}.dump();

  app::Dispatcher dispatcher(state);
  // One untimed call first: the timed calls discard their replies, so an error or a short answer
  // would otherwise be measured as if it were a full one.
  const app::Reply check = qv_test::answer_of(dispatcher, "nv_summaries", args);
  if (!check.ok || json::parse(check.json)["messages"].size() != static_cast<std::size_t>(kIds))
    throw std::runtime_error("nv_summaries did not answer every id: " + check.json.substr(0, 200));

  std::vector<double> dispatched, looped;
  std::size_t found = 0;
  // Taking both measurements in every round lets a change in the machine's load fall on both sides
  // alike.
  for (int run = 0; run < runs; ++run) {
    dispatched.push_back(timed([&] { (void)qv_test::answer_of(dispatcher, "nv_summaries", args); }));
    looped.push_back(timed([&] {
      for (const std::string& id : ids) {
        const std::string ref = norvash_service::source_ref(mailbox, "INBOX", id);
        // Searches from the newest job back. Job 990 is reached after 10 jobs and job 0 after all
        // 1,000, about 505 on average per id.
        const auto hit = std::find_if(jobs.rbegin(), jobs.rend(), [&](const norvash::Job& job) {
          return std::find(job.source_refs.begin(), job.source_refs.end(), ref) != job.source_refs.end();
        });
        // Adds up over all runs, so 200 runs of 100 hits print 20,000. Printing the sum also keeps
        // the loop's result in use.
        found += hit != jobs.rend();
      }
    }));
  }
  const double d = median(dispatched), l = median(looped);
  std::printf("jobs %d, ids %d, runs %d (found %zu)\n", kJobs, kIds, runs, found);
  std::printf("nv_summaries through the dispatcher  median %.3f ms\n", d);
  std::printf("100 SHA-256 lookups in a plain loop   median %.3f ms\n", l);
  // Above 1, the dispatcher's median is slower than the plain loop's.
  std::printf("ratio %.2f\n", d / l);
  return 0;
}
