// Acting on a stored job: polls, retries, deletions, corrections, the knowledge take-over and the
// mail-kind sub-job, one at a time under the knowledge lock; and the local end of an analysis
// the service no longer knows.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "core/mailbox_key.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "state/vault_changes.hpp"

namespace norvash_service {

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

// Seconds of the polling hint after a poll has ended in a local failure: the exchange gave no
// answer then, so there is no retry_after to pass on.
constexpr unsigned kZombieRetry = 2;

Value deleted_answer() { return Value(json{{"deleted", true}}); }

// Only a JSON object whose "deleted" is the boolean true counts. {"deleted": 1}, {"deleted":
// "true"}, an empty object or an array leave the deletion unconfirmed, and the callers then keep
// what is stored.
bool confirms_deletion(const Value& answer) {
  const json& v = answer.get();
  const auto deleted = v.is_object() ? v.find("deleted") : v.end();
  return deleted != v.end() && deleted->is_boolean() && deleted->get<bool>();
}

// A sorting request the service refused whole: it took nothing, so nothing is left to delete.
bool refused_unread(const norvash::Classification& kind) {
  // Submitted, without an analysis and with an error: a sub-job still unsent or one with a stored
  // answer never gets as far as the comparison below.
  if (!kind.submitted || kind.analysis || !kind.error) return false;
  // The stored sentence is compared, not a status number. A sentence stored under an older wording
  // would no longer match, and delete_sub_job would then refuse with kKindUnconfirmed.
  return *kind.error == norvash::status_sentence(400) || *kind.error == norvash::status_sentence(413);
}

// The step works on the caller's job by reference, so the view shows what it changed; its seconds
// become the view's polling hint. `forced` is true for "kind_retry" and false for a poll or
// "classify".
core::Result<Value> view_after_step(const core_state::AppState& state, const norvash::Config& settings, Job& job,
                                    bool forced) {
  auto seconds = classification_step(state, settings, job, forced);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  return job_view(job, *seconds);
}

// Starts the sorting of a completed analysis. The mail comes again in the payload, as the sorting
// request is built from it and not from the job.
core::Result<Value> classify(const core_state::AppState& state, const norvash::Config& settings, Job& job,
                             const Value& payload) {
  if (!settings.classify_mail) return core::fail(kClassifyOff);
  if (norvash::analysis_status(job.analysis) != "completed") return core::fail(kAnalysisFirst);
  auto mail = norvash::read_mail_input(payload);
  if (!mail) return core::fail(kBadClassifyMail);
  // The payload's mail must be the job's own: the same message id and, when an address is given,
  // the same mailbox key. An empty expected_email skips the mailbox comparison.
  if (mail->stable_id != job.message_id ||
      (!mail->expected_email.empty() && core_state::mailbox_key(mail->expected_email) != job.account_id))
    return core::fail(kMailMoved);
  // A sub-job that exists already is kept: the mail sent along is checked but builds nothing, and
  // the step goes on with the stored request.
  if (!job.mail_kind) {
    auto request = norvash::analysis_request(settings, job.account_id, *mail);
    if (!request) return std::unexpected(std::move(request.error()));
    auto kind = mail_kind::request_body(settings.model, *request);
    if (!kind) return std::unexpected(std::move(kind.error()));
    job.mail_kind = std::move(*kind);
    // Stored before the step runs, so a step that fails leaves the sub-job in the vault for a
    // later poll or "kind_retry".
    if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  }
  return view_after_step(state, settings, job, false);
}

// Sends a corrected mail kind. classify_request gives the sub-job the form of a job, so
// analysis_action and check_analysis apply to it the same rules as to a main analysis, with the
// sub-job's own ids and categories.
core::Result<Value> kind_feedback(const core_state::AppState& state, const norvash::Config& settings, Job& job,
                                  const Value& payload) {
  auto classified = mail_kind::classify_request(job);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // Exactly one key is allowed: {"categoryId": "x"} passes, while {} and {"categoryId": "x",
  // "replyDraft": "y"} are refused here, though analysis_action would accept the second shape for
  // a main analysis.
  if (!payload->is_object() || payload->size() != 1 || !payload->contains("categoryId")) return core::fail(kOneKind);
  auto request = norvash::analysis_action("feedback", *classified, payload);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer = norvash::call(settings, request->method, request->path, request->body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto fits = norvash::check_analysis(answer->value, *classified); !fits)
    return std::unexpected(std::move(fits.error()));
  // The answer replaces the sub-job's analysis and leaves job.analysis alone; an earlier sorting
  // error no longer applies and is cleared with it.
  job.mail_kind->analysis = std::move(answer->value);
  job.mail_kind->error.reset();
  if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  return job_view(job, answer->retry_after);
}

// Before the job's own deletion: the sub-job goes first, at the service when it knows it.
core::Status delete_sub_job(const core_state::AppState& state, const norvash::Config& settings, Job& job) {
  // The caller has checked that mail_kind is set. `kind` refers into the job and must not be used
  // after the reset below.
  const norvash::Classification& kind = *job.mail_kind;
  if (kind.analysis) {
    auto classified = mail_kind::classify_request(job);
    if (!classified) return std::unexpected(std::move(classified.error()));
    // analysis_action wants an empty object as payload for "delete"; the request itself then
    // carries no body.
    auto request = norvash::analysis_action("delete", *classified, Value(json::object()));
    if (!request) return std::unexpected(std::move(request.error()));
    auto answer = norvash::call_with_kind(settings, request->method, request->path, request->body);
    if (!answer) {
      // Only an analysis this device closed itself may be gone at the service already.
      if (!(is_not_found(answer.error()) && is_local_failure(kind.analysis)))
        return std::unexpected(std::move(answer.error()));
    } else if (!confirms_deletion(answer->value)) {
      return core::fail(kKindDeleteUnconfirmed);
    }
  } else if (kind.submitted && !refused_unread(kind)) {
    // The request went out, but neither an analysis nor a refusal is stored. The service may hold
    // an analysis whose id is unknown here, so the job stays rather than leave that one behind.
    return core::fail(kKindUnconfirmed);
  } else if (!kind.submitted) {
    return core::ok();  // never sent: it goes with the job
  }
  // Stored at once, before the main deletion is sent: should that one fail, a repeated "delete"
  // finds no sub-job and goes straight to the main analysis.
  job.mail_kind.reset();
  return store_job(state, job);
}

// Carries out the operations on the main analysis: the stored answer decides whether the request
// may be made, the service is asked, and its answer is checked before it is stored.
core::Result<Value> general(const core_state::AppState& state, const norvash::Config& settings, Job& job,
                            const std::string& job_key, const std::string& operation, const Value& payload) {
  bool excluded = false;
  {
    // The vault is locked for this lookup only and is free again before the exchange, which may
    // last as long as the time-out. An empty vault leaves `excluded` false.
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    if (const auto& held = **guard) excluded = held->data.knowledge_exclusions.contains(norvash::mail_key(job));
  }
  // Must come before the next assignment, which sets the flag whenever knowledge is not allowed;
  // after it this condition could never hold.
  if (operation == "retry" && !settings.knowledge_allowed && !job.exclude_from_knowledge)
    return core::fail(kNoArchiveLock);
  // The flag can only go from false to true here. analysis_action reads it, so a "knowledge"
  // request is refused with kExcludedForGood as soon as one of the three reasons holds.
  job.exclude_from_knowledge = job.exclude_from_knowledge || excluded || !settings.knowledge_allowed;

  // Decided before anything is deleted: a main analysis still running stops "delete" here, with
  // its sub-job untouched.
  auto request = norvash::analysis_action(operation, job, payload);
  if (!request) return std::unexpected(std::move(request.error()));

  if (operation == "delete") {
    if (job.mail_kind)
      if (auto gone = delete_sub_job(state, settings, job); !gone) return std::unexpected(std::move(gone.error()));
    auto answer = norvash::call_with_kind(settings, request->method, request->path, request->body);
    if (!answer) {
      // Gone at the service counts as deleted only for an analysis closed by local_failure. For
      // others the 404 is returned as an error and the job stays.
      if (!(is_not_found(answer.error()) && is_local_failure(job.analysis)))
        return std::unexpected(std::move(answer.error()));
    } else if (!confirms_deletion(answer->value)) {
      return core::fail(kDeleteUnconfirmed);
    }
    // The job's own vault update waits until the service has confirmed the deletion or the local
    // failure explains the 404.
    if (auto updated = action_vault_update(state, job, job_key); !updated)
      return std::unexpected(std::move(updated.error()));
    return deleted_answer();
  }

  auto answer = norvash::call_with_kind(settings, request->method, request->path, request->body);
  if (!answer) {
    // Only a poll may close an analysis locally; a 404 on retry, feedback or knowledge is returned
    // as it is.
    if (operation != "poll" || !is_zombie_poll(job.analysis, answer.error()))
      return std::unexpected(std::move(answer.error()));
    // analysis_action has refused a job without an analysis, so there is one to mark. The caller
    // gets a normal view of a failed job, not an error.
    job.analysis = local_failure(*job.analysis, answer.error().sentence);
    if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
    return job_view(job, kZombieRetry);
  }
  if (auto fits = norvash::check_analysis(answer->value, job); !fits) return std::unexpected(std::move(fits.error()));
  // A poll that brings the same answer again writes nothing to the vault.
  if (!job.analysis || *job.analysis != answer->value) {
    job.analysis = std::move(answer->value);
    if (auto stored = store_job(state, job); !stored) return std::unexpected(std::move(stored.error()));
  }
  unsigned seconds = answer->retry_after;
  // A poll that finds the analysis completed starts the sorting in the same action; the step's
  // hint then replaces the one from the answer.
  if (operation == "poll" && norvash::analysis_status(job.analysis) == "completed") {
    auto step = classification_step(state, settings, job, false);
    if (!step) return std::unexpected(std::move(step.error()));
    seconds = *step;
  }
  return job_view(job, seconds);
}

}  // namespace

bool is_not_found(const core::Failure& failure) { return failure.kind == core::Kind::gone; }

// The service no longer knows an analysis that is stored as queued or running, so polling on would
// never end. A 404 for a completed or failed one is no such case.
bool is_zombie_poll(const std::optional<Value>& analysis, const core::Failure& failure) {
  const std::string_view status = norvash::analysis_status(analysis);
  return is_not_found(failure) && (status == "queued" || status == "running");
}

// Keeps the other fields, above all analysisId, from which a later "delete" builds its path.
// Status "failed" also lets analysis_action accept a "retry". The extra key tells this failure
// from one the service reported; the next service answer stored over it removes the mark.
Value local_failure(const Value& analysis, std::string_view sentence) {
  json failed = analysis->is_object() ? analysis.get() : json::object();
  failed["status"] = "failed";
  failed["result"] = nullptr;
  failed["error"] = json{{"message", std::string(sentence)}};
  failed[std::string(kLocalFailureKey)] = std::string(kLocalFailure);
  return Value(std::move(failed));
}

bool is_local_failure(const std::optional<Value>& analysis) {
  if (!analysis || !analysis->get().is_object()) return false;
  const json& v = analysis->get();
  const auto mark = v.find(std::string(kLocalFailureKey));
  return mark != v.end() && mark->is_string() && mark->get_ref<const std::string&>() == kLocalFailure;
}

// Entry for every operation on a stored job. The knowledge lock is held until the return,
// exchanges included, while the vault lock is taken inside it and only briefly; keep that order.
core::Result<Value> action(const std::string& job_key, const std::string& operation, Value payload,
                           const core_state::AppState& state) {
  // Deleting stays possible when require_ai refuses everything else.
  if (operation != "delete")
    if (auto enabled = core_api::require_ai(state); !enabled) return std::unexpected(std::move(enabled.error()));
  auto knowledge = state.norvash_lock.lock();
  if (!knowledge) return core::fail(kBusy);
  auto settings = capabilities(state);
  if (!settings) return std::unexpected(std::move(settings.error()));

  Job job;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    const auto& held = **guard;
    if (!held) return core::fail(kJobNotFound);
    const auto& jobs = held->data.norvash_jobs;
    const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.fingerprint == job_key; });
    if (found == jobs.end()) return core::fail(kJobNotFound);
    // A copy, so the vault can be unlocked: changes to it last only through store_job or
    // action_vault_update.
    job = *found;
  }

  // A completed analysis is not asked for again; polling it only moves the sorting forward.
  if (operation == "poll" && norvash::analysis_status(job.analysis) == "completed")
    return view_after_step(state, *settings, job, false);
  // These names must be taken out before general, as analysis_action does not know them. Any other
  // unknown name ends there in an error.
  if (operation == "classify") return classify(state, *settings, job, payload);
  if (operation == "kind_retry") return view_after_step(state, *settings, job, true);
  if (operation == "kind_feedback") return kind_feedback(state, *settings, job, payload);
  return general(state, *settings, job, job_key, operation, payload);
}

}  // namespace norvash_service
