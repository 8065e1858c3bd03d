// The two read-only views the page polls: the assistant's status for one account and mail, and
// the summaries of one list page.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "knowledge/mail_kind.hpp"
#include "core/json.hpp"
#include "knowledge/norvash_service.hpp"
#include "state/customer_mail_runtime.hpp"

namespace norvash_service {

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

constexpr unsigned kStatusRetry = 2;

// Carries the same three members as the full answer of summaries(), so the page can read the
// result alike when the vault is locked or AI is disabled.
json empty_summaries() {
  return json{{"configured", false}, {"automaticSummaries", false}, {"messages", json::object()}};
}

// A null runtime is a normal input: it gives zero counts, null errors and no mailboxes instead of
// a failure.
json customer_mail_view(const customer_mail::Runtime* runtime) {
  std::uint64_t sources = 0, stored = 0;
  json error = nullptr;
  if (runtime) {
    for (const auto& [key, run] : runtime->accounts) {
      // The accounts' source counts are not added up; the largest one is shown, while stored is a
      // sum. Two accounts with 40 and 25 sources and 10 and 5 stored give sources 40 and stored
      // 15.
      sources = std::max(sources, run.sources);
      stored += run.stored;
      // The first error in the map's order is kept; errors of later accounts do not replace it.
      if (error.is_null() && run.error) error = *run.error;
    }
  }
  json mailbox_error = runtime && runtime->mailbox_error ? json(*runtime->mailbox_error) : json();
  return json{{"sources", sources},
              {"stored", stored},
              {"error", std::move(error)},
              {"mailboxes", runtime ? runtime->registered_mailboxes : 0},
              {"mailboxError", std::move(mailbox_error)}};
}

// Never waits: the customer-mail job holds this lock while it asks for the capabilities.
json customer_mail_now(const core_state::AppState& state) {
  auto held = state.customer_mail.try_lock();
  // This answer has no counts and no errors, so a reader must test for "running" before using the
  // other members.
  if (!held) return json{{"running", true}};
  // The raw pointer is used while held still owns the lock; the view copies what it needs before
  // the lock is released.
  return customer_mail_view((**held).get());
}

using core::json::member;

// Follows analysis to status, and analysis to result to summary. A missing link becomes null in
// the answer: an analysis with a status but no result gives that status and a null summary.
json message_view(const Job& job, bool suppressed) {
  const json* analysis = job.analysis ? &job.analysis->get() : nullptr;
  const json* status = analysis ? member(*analysis, "status") : nullptr;
  const json* result = analysis ? member(*analysis, "result") : nullptr;
  const json* summary = result ? member(*result, "summary") : nullptr;
  return json{{"jobKey", job.fingerprint},
              {"stableId", job.message_id},
              {"status", status ? *status : json()},
              {"summary", summary ? *summary : json()},
              {"mailKind", std::move(mail_kind::job_state(job).get())},
              {"suppressed", suppressed}};
}

}  // namespace

core::Result<Value> status(const core_state::AppState& state, const std::optional<std::string>& message_id) {
  // Asked before the vault lock is taken, so the lock is not held during this call. A failed
  // answer counts as not granted.
  auto settings = capabilities(state);
  const bool granted = settings && settings->knowledge_allowed;

  auto guard = state.vault.lock();
  if (!guard) return core::fail(kVaultBusy);
  const auto& held = **guard;
  // Without unlocked data the answer ends here with two members; the fields set further down are
  // absent.
  if (!held) return Value(json{{"configured", false}, {"job", nullptr}});
  const vault::Data& data = held->data;

  json view = data.norvash ? std::move(data.norvash->public_view().get()) : json{{"configured", false}};
  const mail::AccountConfig* account = state.account_in(data);
  std::optional<std::string> mail_key;
  std::string mailbox;
  // The key exists only when both an account and a message id are known. Without it no job is
  // looked up and the mail counts as not suppressed.
  if (account && message_id) {
    mailbox = core_state::mailbox_key(account->email);
    mail_key = mailbox + ":" + *message_id;
  }
  // Without the grant this is true even when no mail was asked for; with it, the mail's own
  // exclusion decides.
  view["excludeFromKnowledge"] = !granted || (mail_key && data.knowledge_exclusions.contains(*mail_key));

  json job = nullptr;
  if (mail_key) {
    const auto& jobs = data.norvash_jobs;
    // Searched from the end, so the job added last wins: with matches at positions 0 and 3, the
    // one at 3 is shown.
    const auto found = std::find_if(jobs.rbegin(), jobs.rend(), [&](const Job& j) {
      return j.account_id == mailbox && j.message_id == *message_id;
    });
    if (found != jobs.rend()) job = std::move(job_view(*found, kStatusRetry).get());
  }
  view["job"] = std::move(job);
  // The vault lock is still held here, which is why the customer-mail lock is tried and not waited
  // for.
  view["customerMail"] = customer_mail_now(state);
  view["knowledgeExportAllowed"] = granted;
  // False only once support is known to be missing; while it is still unknown, the page is told
  // true.
  view["knowledgeStorageSupported"] = !(state.knowledge_storage_known && !state.knowledge_storage_supported);
  // Overrides the value from the public view, so a stored choice cannot show as active without the
  // grant.
  if (!granted) view["useKnowledge"] = false;
  view["jobCount"] = data.norvash_jobs.size();
  view["automaticSuppressed"] = mail_key && data.auto_summary_suppressed.contains(*mail_key);
  return Value(std::move(view));
}

core::Result<Value> summaries(const std::string& folder, const std::vector<std::string>& ids,
                              const core_state::AppState& state) {
  // Checked before locking. One id that is too long rejects the whole request, and the sizes are
  // bytes, not characters.
  if (ids.size() > kMaxSummaryIds || folder.size() > kMaxFolderBytes ||
      std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.size() > kMaxSourceIdBytes; }))
    return core::fail(kTooManySummaries);

  auto guard = state.vault.lock();
  if (!guard) return core::fail(kVaultBusy);
  const auto& held = **guard;
  if (!held || held->data.ai_disabled) return Value(empty_summaries());
  const vault::Data& data = held->data;

  json messages = json::object();
  // With no account the messages object stays empty, yet the two settings below are still
  // reported.
  if (const mail::AccountConfig* account = state.account_in(data)) {
    const std::string mailbox = core_state::mailbox_key(account->email);
    for (const std::string& id : ids) {
      const std::string ref = source_ref(mailbox, folder, id);
      const bool suppressed = data.auto_summary_suppressed.contains(ref);
      const auto& jobs = data.norvash_jobs;
      // Matches any of a job's source references, where status() compares its single message id.
      // One job can therefore answer for several listed mails, and again the last added match
      // wins.
      const auto found = std::find_if(jobs.rbegin(), jobs.rend(), [&](const Job& j) {
        return j.account_id == mailbox && std::find(j.source_refs.begin(), j.source_refs.end(), ref) != j.source_refs.end();
      });
      // Each requested id gets an entry, so the page can tell "no job" from "not asked". A
      // repeated id just overwrites its own entry.
      messages[id] = found != jobs.rend() ? message_view(*found, suppressed)
                                          : json{{"mailKind", nullptr}, {"suppressed", suppressed}};
    }
  }
  return Value(json{{"configured", data.norvash.has_value()},
                    {"automaticSummaries", data.norvash && data.norvash->automatic_summaries},
                    {"messages", std::move(messages)}});
}

core::Result<Value> scoped_summaries(const std::optional<std::string>& account_id, const std::string& folder,
                                     const std::vector<std::string>& ids, const core_state::AppState& state) {
  // The scoped state is a local that outlives the call below; an error from choosing the account
  // is handed on unchanged.
  auto scoped = state.scoped(account_id);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  return summaries(folder, ids, *scoped);
}

}  // namespace norvash_service
