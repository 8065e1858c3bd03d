// Starting an analysis: the switches and the mail's identity, the request, the job taken into
// the store, one exchange for the analysis and one mail-kind step; and the mail-kind step itself.
#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "state/vault_changes.hpp"
#include "vault/envelope.hpp"

namespace norvash_service {

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

// The retryAfter of a view when no exchange sets one, as for a failed analysis or a mail-kind step
// with nothing to do.
constexpr unsigned kFinishedRetry = 2;
// Used when the exchange of a mail-kind step fails; a successful one brings its own waiting time.
constexpr unsigned kFailedStepRetry = 60;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& before_store_hook() {
  static std::function<void()> hook;
  return hook;
}

void before_store() {
  // The hook is copied under the mutex and run after its release, so a hook may call
  // set_before_store without blocking itself.
  std::function<void()> hook;
  {
    std::lock_guard held(hook_mutex());
    hook = before_store_hook();
  }
  if (hook) hook();
}

// Equal byte for byte, except that ASCII letters match in either case.
bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Value suppressed_answer() { return Value(json{{"suppressed", true}}); }

// The stored id of a queued or running analysis, when it has the analysis id form.
std::optional<std::string> pollable_id(const Job& job) {
  // The caller must have made sure that the job has an analysis, since it is dereferenced
  // unchecked.
  const json& analysis = job.analysis->get();
  const auto id = analysis.is_object() ? analysis.find("analysisId") : analysis.end();
  // The id becomes part of the request path in start, so its form is checked before it is used.
  if (id == analysis.end() || !id->is_string() || !norvash::is_analysis_id(id->get_ref<const std::string&>()))
    return std::nullopt;
  return id->get<std::string>();
}

// The one exchange of a classification step, checked against the sub-job's own job.
core::Failing<norvash::Answer> kind_exchange(const norvash::Config& settings, const Job& job, bool forced) {
  // Needs a job with a sub-job; classification_step tests that before it calls.
  const norvash::Classification& kind = *job.mail_kind;
  auto classified = mail_kind::classify_request(job);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // The empty failure is only a starting value; each branch below assigns an answer or returns.
  core::Failing<norvash::Answer> answer = core::fail(std::string());
  // With no answer so far, the stored payload is sent under the sub-job's stored idempotency key,
  // so a repeat after a lost reply names the same sub-job.
  if (!kind.analysis) {
    if (!kind.pending_payload) return core::fail(mail_kind::kNoPayload);
    answer = norvash::call_with_kind(settings, "POST", norvash::kAnalyzePath, kind.pending_payload,
                                     kind.idempotency_key);
  } else {
    // `forced` alone does not mean a retry: a forced step on a running sub-job only polls it, and
    // only one whose status is "failed" is repeated.
    const bool retry = forced && norvash::analysis_status(kind.analysis) == "failed";
    auto request = norvash::analysis_action(retry ? "retry" : "poll", *classified, Value(json::object()));
    if (!request) return std::unexpected(std::move(request.error()));
    answer = norvash::call_with_kind(settings, request->method, request->path, request->body);
  }
  if (!answer) return answer;
  // An answer that does not fit is returned as a failure, so the step records its sentence as the
  // error and leaves the earlier analysis in place.
  if (auto fits = norvash::check_analysis(answer->value, *classified); !fits) return std::unexpected(fits.error());
  return answer;
}

}  // namespace

namespace testing {
void set_before_store(std::function<void()> hook) {
  std::lock_guard held(hook_mutex());
  before_store_hook() = std::move(hook);
}
}  // namespace testing

std::string source_ref(std::string_view mailbox_key, std::string_view folder, std::string_view folder_id) {
  core::json::Writer out;
  // The JSON quoting keeps the three parts apart: folder "a" with id "bc" and folder "ab" with id
  // "c" give different hashes, where plain joining would not.
  out.begin_array().string(mailbox_key).string(folder).string(folder_id).end_array();
  return core::crypto::sha256_hex(out.take_string());
}

core::Result<unsigned> classification_step(const core_state::AppState& state, const norvash::Config& settings,
                                           Job& job, bool forced) {
  // `forced` skips only the test for an open job; with sorting switched off or no sub-job present,
  // nothing is sent.
  if (!settings.classify_mail || !job.mail_kind || (!forced && !mail_kind::job_open(job))) return kFinishedRetry;
  if (!job.mail_kind->submitted) {
    // Stored before the request leaves: a sub-job that may be known to the service is never
    // taken for one that is not.
    job.mail_kind->submitted = true;
    if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  }
  // Holds for a forced step as well: a completed sorting is not asked for again.
  if (norvash::analysis_status(job.mail_kind->analysis) == "completed") return kFinishedRetry;

  unsigned seconds = kFailedStepRetry;
  auto answer = kind_exchange(settings, job, forced);
  norvash::Classification& kind = *job.mail_kind;
  if (answer) {
    kind.analysis = std::move(answer->value);
    // The payload is needed only while there is no answer; from here on kind_exchange works with
    // the stored analysis. After a failure it stays, ready to be sent again.
    kind.pending_payload.reset();
    kind.error.reset();
    seconds = answer->retry_after;
  } else {
    // A poll the service answers 404 closes the sorting here, so that it can be deleted.
    if (is_zombie_poll(kind.analysis, answer.error()))
      kind.analysis = local_failure(*kind.analysis, answer.error().sentence);
    // The sentence is moved last because local_failure above reads it too. The failure is not
    // returned: it is stored with the sub-job, and the caller gets the 60 seconds.
    kind.error = std::move(answer.error().sentence);
  }
  if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  return seconds;
}

// The knowledge lock spans the whole start, but the vault lock is taken and released several
// times, and none of those locks is kept for the exchange. The vault can therefore change in
// between, which is why start_vault_update compares account and key again.
core::Failing<Value> start(const core_state::AppState& state, norvash::MailInput mail) {
  if (auto enabled = core_api::require_ai(state); !enabled) return std::unexpected(std::move(enabled.error()));
  auto knowledge = state.norvash_lock.lock();
  if (!knowledge) return core::fail(kBusy);

  auto settings = capabilities(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The flag also reaches the store, which then adds the mail to knowledge_exclusions. A start
  // without permission therefore keeps the mail excluded in later starts, even once permission is
  // given.
  if (!settings->knowledge_allowed) mail.exclude_from_knowledge = true;

  auto account = state.account();
  if (!account) return std::unexpected(std::move(account.error()));
  // An empty expected address means the caller does not mind which account is active.
  if (!mail.expected_email.empty() && !same_address(mail.expected_email, account->email))
    return core::fail(kActiveChanged);
  const std::string mailbox = core_state::mailbox_key(account->email);
  const std::string mail_key = mailbox + ":" + mail.stable_id;
  // The limits count bytes, not characters, and are inclusive: a folder of exactly 2000 bytes
  // passes, one of 2001 is refused.
  if (mail.source_folder.size() > kMaxFolderBytes || mail.source_id.size() > kMaxSourceIdBytes)
    return core::fail(core::Kind::refused, norvash::kBadMailRef);
  std::optional<std::string> ref;
  // A reference needs both folder and id; without it, suppression is looked up by the mail key
  // alone.
  if (!mail.source_folder.empty() && !mail.source_id.empty())
    ref = source_ref(mailbox, mail.source_folder, mail.source_id);

  if (mail.automatic) {
    if (!settings->automatic_summaries) return core::fail(kAutomaticOff);
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    if (const auto& held = **guard) {
      const auto& suppressed = held->data.auto_summary_suppressed;
      // Either entry is enough, so a mail recorded under its folder reference is recognised even
      // if its stable id differs.
      if (suppressed.contains(mail_key) || (ref && suppressed.contains(*ref))) return suppressed_answer();
    }
    // An automatic start ignores the exclusion the caller sent. With permission given, a mail sent
    // as excluded becomes included here, and only the stored exclusion below can exclude it again.
    mail.exclude_from_knowledge = !settings->knowledge_allowed;
  }
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    if (const auto& held = **guard; held && held->data.knowledge_exclusions.contains(mail_key))
      mail.exclude_from_knowledge = true;
  }

  // The exclusion must be final by now: new_job reads excludeFromKnowledge back from this body and
  // hashes the whole body into the fingerprint.
  auto request = norvash::analysis_request_with_kind(*settings, mailbox, mail);
  if (!request) return std::unexpected(std::move(request.error()));
  auto made = new_job(*settings, *request, mail.subject);
  if (!made) return std::unexpected(std::move(made.error()));
  if (ref) made->source_refs = {*ref};
  made->automatic = mail.automatic;
  // The sub-job is derived from the finished request and stored along with the job, but
  // classification_step sends it only after the analysis has completed.
  if (settings->classify_mail) {
    auto kind = mail_kind::request_body_with_kind(settings->model, *request);
    if (!kind) return std::unexpected(std::move(kind.error()));
    made->mail_kind = std::move(*kind);
  }

  before_store();
  auto taken = start_vault_update(state, PendingStart{mail_key, std::move(*made), account->email, *settings,
                                                      mail.automatic, mail.exclude_from_knowledge, ref});
  if (!taken) return std::unexpected(std::move(taken.error()));
  // From here on `job` is the stored record. For a repeated request it may already carry an
  // analysis, and that decides between sending, polling and answering at once.
  Job job = std::move(*taken);

  core::Failing<norvash::Answer> answer = core::fail(std::string());
  if (!job.analysis) {
    // A merged job keeps its first key, so a repeated start asks for the same job again.
    answer = norvash::call_with_kind(*settings, "POST", norvash::kAnalyzePath, *request, job.idempotency_key);
  } else {
    const std::string_view status = norvash::analysis_status(job.analysis);
    if (status == "completed") {
      auto seconds = classification_step(state, *settings, job, false);
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      return job_view(job, *seconds);
    }
    // A start does not retry a failed analysis; it only shows it.
    if (status == "failed") return job_view(job, kFinishedRetry);
    // Any status other than completed or failed is polled.
    const auto id = pollable_id(job);
    if (!id) return core::fail(kBadStoredId);
    answer = norvash::call_with_kind(*settings, "GET", std::string(norvash::kAnalysesPath) + *id);
    if (!answer && is_zombie_poll(job.analysis, answer.error())) {
      // The service no longer knows the analysis: it ends here as failed, so that it can be
      // retried or deleted and no longer counts as open.
      job.analysis = local_failure(*job.analysis, answer.error().sentence);
      if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
      return job_view(job, kFinishedRetry);
    }
  }
  // The job stays stored without a new answer, so the same start can be repeated: it sends again
  // under the same key, or polls again.
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Checked before the assignment, so an answer that does not belong to this job cannot replace
  // the stored analysis.
  if (auto fits = norvash::check_analysis(answer->value, job); !fits) return std::unexpected(std::move(fits.error()));

  job.analysis = std::move(answer->value);
  // Saved before the mail-kind step, so the analysis is kept even if that step fails.
  if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  unsigned seconds = answer->retry_after;
  if (norvash::analysis_status(job.analysis) == "completed") {
    auto step = classification_step(state, *settings, job, false);
    if (!step) return std::unexpected(std::move(step.error()));
    // A completed analysis needs no more polling, so the waiting time now comes from the mail-kind
    // step.
    seconds = *step;
  }
  return job_view(job, seconds);
}

const std::vector<std::string_view>& start_sentences() {
  // Built once, on the first call. The list holds views only, so each sentence in it must last as
  // long as the program.
  static const std::vector<std::string_view> sentences = [] {
    std::vector<std::string_view> list = {
        core_api::kAiOff, kBusy, kVaultBusy, kNotSetUp, core_state::kNoAccount, kActiveChanged,
        norvash::kBadMailRef, kAutomaticOff,
        // the settings' check, the request, the sub-job and the random source
        norvash::kBadKey, norvash::kCategoryCount, norvash::kBadCategory, norvash::kBadFallback,
        norvash::kBadReplyStyle, norvash::kNoStableId, norvash::kTextLimit, norvash::kThreadLimit,
        norvash::kUnwritable, norvash::kRequestTooLarge, mail_kind::kNoMessageId, kNoRandom,
        // the store
        kJobsLocked, kAccountMoved, norvash::kJobLimit, kJobNotFound, kBadStoredId,
        // the exchange and the answer's check
        norvash::kKnowledgeLocked, norvash::kNoClient, norvash::kBadMethod, norvash::kUnreachable,
        norvash::kInterrupted, norvash::kAnswerTooLarge, norvash::kNotJson, norvash::kUnexpectedContent};
    for (unsigned status : {400u, 401u, 403u, 404u, 409u, 413u, 429u, 503u, 500u})
      list.push_back(norvash::status_sentence(status));
    return list;
  }();
  return sentences;
}

}  // namespace norvash_service
