// Analysis jobs: making a new one, the page's view of it, and the job store's three changes of
// the vault's job list and its two sets.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/crypto.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "vault/envelope.hpp"

namespace norvash_service {

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

const vault::MutationText& store_text() {
  static const vault::MutationText text{kVaultBusy, kJobsLocked, {}};
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Keeps the references in the order they were first seen and free of repeats, so merging the same
// job twice adds nothing.
void add_ref(std::vector<std::string>& refs, const std::string& ref) {
  if (!contains(refs, ref)) refs.push_back(ref);
}

void merge_duplicate(Job& first, Job&& later) {
  for (const std::string& ref : later.source_refs) add_ref(first.source_refs, ref);
  // Both flags can only be switched on by a merge: if one of the two records kept the mail out of
  // knowledge, the merged job does too.
  first.automatic = first.automatic || later.automatic;
  first.exclude_from_knowledge = first.exclude_from_knowledge || later.exclude_from_knowledge;
  if (!first.analysis && later.analysis) {
    // An answer the service already gave is kept, and with it the sorting that belongs to it,
    // unless the first's sorting has already gone out.
    first.analysis = std::move(later.analysis);
    if (later.mail_kind && !(first.mail_kind && first.mail_kind->submitted)) first.mail_kind = std::move(later.mail_kind);
  } else if (!first.mail_kind && later.mail_kind) {
    first.mail_kind = std::move(later.mail_kind);
  }
}

// Gives the first match in list order, or end(), which callers must test before they dereference
// it.
std::vector<Job>::iterator find_job(std::vector<Job>& jobs, std::string_view fingerprint) {
  return std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.fingerprint == fingerprint; });
}

}  // namespace

core::Result<Job> new_job(const norvash::Config& settings, const Value& request, std::string title) {
  // The body as the exchange writes it; nlohmann's object keeps its keys in ascending byte order.
  const std::string text = request.get().dump(-1, ' ', false, json::error_handler_t::replace);
  std::string hashed(settings.api_key.view());
  // The zero byte marks where the key ends. Without it, key "ab" with text "c" and key "a" with
  // text "bc" would give the same hash.
  hashed.push_back('\0');
  hashed += text;
  Job job;
  job.fingerprint = core::crypto::sha256_hex(hashed);
  // The buffer holds the key in clear text, so it is wiped as soon as the digest has been taken.
  core::secure_zero(hashed);
  // The fingerprint repeats for an identical request under the same key, but this key is new on
  // every call. When start_vault_update finds a stored job of the same fingerprint, the stored
  // job's key stays and this one is dropped.
  auto uuid = core::crypto::uuid_v4();
  if (!uuid) return core::fail(kNoRandom);
  job.idempotency_key = std::string(kJobKeyPrefix) + *uuid;

  const json& body = request.get();
  // A missing member, or one that is not a string, gives an empty string, so an odd body does not
  // make the job fail.
  auto text_of = [&](const char* key) {
    const auto found = body.is_object() ? body.find(key) : body.end();
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  job.account_id = text_of("accountId");
  job.message_id = text_of("messageId");
  job.title = std::move(title);
  // The ids are copied from the settings in use now, so the job keeps them when the categories are
  // changed later.
  for (const norvash::Category& c : settings.categories) job.category_ids.push_back(c.id);
  const auto exclude = body.is_object() ? body.find("excludeFromKnowledge") : body.end();
  // Only a JSON true counts; a missing member, a number or the string "true" leaves the job
  // unexcluded.
  job.exclude_from_knowledge = exclude != body.end() && exclude->is_boolean() && exclude->get<bool>();
  return job;
}

Value job_view(const Job& job, unsigned retry_after) {
  json view = json::object();
  view["jobKey"] = job.fingerprint;
  // JSON null tells the page that no answer has been stored for this job yet.
  view["analysis"] = job.analysis ? job.analysis->get() : json();
  view["retryAfter"] = retry_after;
  view["categoryIds"] = job.category_ids;
  view["excludeFromKnowledge"] = job.exclude_from_knowledge;
  view["mailKind"] = std::move(mail_kind::job_state(job).get());
  return Value(std::move(view));
}

void fold_duplicates(std::vector<Job>& jobs) {
  // The usual list has no duplicates and is left alone.
  std::unordered_set<std::string_view> seen;
  seen.reserve(jobs.size());
  bool duplicated = false;
  // The views in `seen` borrow the fingerprints inside `jobs`, so the list must not change while
  // this check runs.
  for (const Job& job : jobs) duplicated = !seen.insert(job.fingerprint).second || duplicated;
  if (!duplicated) return;

  std::vector<Job> kept;
  kept.reserve(jobs.size());
  // Owns copies of the fingerprints, since the jobs they come from are moved away in the loop. The
  // value is a position in `kept`.
  std::unordered_map<std::string, std::size_t> first;
  for (Job& job : jobs) {
    // kept.size() is the position the job takes if it is new. For fingerprints A, B, A the map
    // gets A at 0 and B at 1; the third job finds 0 and is merged into kept[0], which leaves A, B.
    const auto [at, inserted] = first.try_emplace(job.fingerprint, kept.size());
    if (inserted) kept.push_back(std::move(job));
    else merge_duplicate(kept[at->second], std::move(job));
  }
  jobs = std::move(kept);
}

core::Failing<Job> start_vault_update(const core_state::AppState& state, const PendingStart& start) {
  bool full = false;  // set where the limit refuses: a vault change answers its sentence alone
  auto updated = vault::mutate(
      state.vault, state.data_dir,
      [&](vault::Data& data) -> core::Result<Job> {
        const mail::AccountConfig* account = state.account_in(data);
        // The start read the account and settings under an earlier vault lock, so they are
        // compared again here. A vanished account, another address, missing settings or another
        // key ends the start before its job is stored or sent. The address must match exactly,
        // unlike the start's own check against the expected address.
        if (!account || account->email != start.email || !data.norvash ||
            data.norvash->api_key != start.settings.api_key)
          return core::fail(kAccountMoved);
        // Folding comes before the lookup and the limit, so the merged record is found and
        // duplicates take up no room: 1000 stored jobs with one duplicate shrink to 999, and one
        // more fits.
        fold_duplicates(data.norvash_jobs);
        // A start by hand lifts the suppression of this mail, so later automatic starts may run
        // again; an automatic start leaves both entries alone.
        if (!start.automatic) {
          data.auto_summary_suppressed.erase(start.mail_key);
          if (start.source_ref) data.auto_summary_suppressed.erase(*start.source_ref);
        }
        if (start.exclude_from_knowledge) data.knowledge_exclusions.insert(start.mail_key);

        const auto stored = find_job(data.norvash_jobs, start.job.fingerprint);
        // A repeated start continues the stored job: its title, idempotency key and analysis stay,
        // and only the gaps are filled. The copy returned tells the start whether to send, poll or
        // just show the result.
        if (stored != data.norvash_jobs.end()) {
          stored->automatic = stored->automatic || start.job.automatic;
          if (!stored->mail_kind && start.job.mail_kind) stored->mail_kind = start.job.mail_kind;
          if (start.source_ref) add_ref(stored->source_refs, *start.source_ref);
          return *stored;
        }
        // Tested after the lookup, so a full list still lets a start continue a job it already
        // holds; only a new one is refused.
        if (data.norvash_jobs.size() >= kMaxJobs) {
          full = true;
          return core::fail(norvash::kJobLimit);
        }
        data.norvash_jobs.push_back(start.job);
        return start.job;
      },
      store_text());
  if (!updated) return core::fail(full ? core::Kind::store_full : core::Kind::other, std::move(updated.error()));
  return updated;
}

core::Status store_job(const core_state::AppState& state, const Job& job) {
  return vault::mutate(
      state.vault, state.data_dir,
      [&](vault::Data& data) -> core::Status {
        const auto stored = find_job(data.norvash_jobs, job.fingerprint);
        // A job removed in the meantime is not added again.
        if (stored == data.norvash_jobs.end()) return core::fail(kJobNotFound);
        *stored = job;
        // The job just written is the first of its fingerprint, so an analysis it carries wins
        // over the one in a later duplicate.
        fold_duplicates(data.norvash_jobs);
        return core::ok();
      },
      store_text());
}

core::Status action_vault_update(const core_state::AppState& state, const Job& job, std::string_view job_key) {
  return vault::mutate(
      state.vault, state.data_dir,
      [&](vault::Data& data) -> core::Status {
        data.auto_summary_suppressed.insert(norvash::mail_key(job));
        for (const std::string& ref : job.source_refs) data.auto_summary_suppressed.insert(ref);
        // A key that matches no job is no failure; the suppressions added above are saved all the
        // same.
        std::erase_if(data.norvash_jobs, [&](const Job& j) { return j.fingerprint == job_key; });
        fold_duplicates(data.norvash_jobs);
        return core::ok();
      },
      store_text());
}

}  // namespace norvash_service
