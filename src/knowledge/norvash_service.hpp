#pragma once
// The knowledge settings as the user stores them and as every use of the service takes them:
// storing them in the vault (creating it on a new device), and the settings in force for one
// use, with the service's knowledge permission asked for and remembered per key. The analysis
// jobs: making them, their view, the job store in the vault, starting an analysis and the
// mail-kind step.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/core_state.hpp"
#include "core/failure.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"
#include "core/json.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash.hpp"
#include "records/analysis_job.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"

namespace norvash_service {

inline constexpr const char* kBusy = "Norvash ist beschäftigt.";
inline constexpr const char* kVaultBusy = "App-Speicher ist gesperrt.";
inline constexpr const char* kUnlockExisting = "Bitte den bestehenden App-Speicher zuerst entsperren.";
inline constexpr const char* kNoKey = "Bitte den Mail-API-Key eingeben.";
inline constexpr const char* kNotSetUp = "Bitte Norvash zuerst einrichten.";
inline constexpr std::string_view kCapabilitiesPath = "/api/mail/capabilities";
// A positive capability answer is reused while it is at most this many whole seconds old.
inline constexpr std::chrono::seconds kCapabilityLifetime{29};

// Stores `settings` as the knowledge settings, under the knowledge lock and then the vault lock.
// A blank key keeps the stored one; a new key drops every stored analysis job, and a new key or
// a change of customer-mail sync restarts the customer-mail cursors. On a device without a
// vault file the vault is created under `password`; an unlocked vault keeps its own password.
core::Status configure(norvash::Config settings, std::string_view password, const core_state::AppState& state);

// The stored settings for one use of the service, with `knowledge_allowed` decided (and
// `useKnowledge` false without it). Fails only with kVaultBusy or kNotSetUp, before anything is
// sent; a failed capability exchange means no permission.
core::Result<norvash::Config> capabilities(const core_state::AppState& state);
core::Result<norvash::Config> capabilities(const core_state::AppState& state, const norvash::Transport& transport);

using Instant = std::chrono::steady_clock::time_point;
using CapabilityCache = core::PoisonLock<std::map<std::string, Instant>>;

// The process-wide cache of positive answers: the lower-case hexadecimal SHA-256 of the key ->
// when the answer came. Its lock is its own and is never held with another or across an exchange.
CapabilityCache& capability_cache();

// --- analysis jobs ---------------------------------------------------------------------------

inline constexpr std::string_view kJobKeyPrefix = "tavolind-";
inline constexpr const char* kNoRandom = mail_kind::kNoRandom;

// A new job for `request` (the analysis request body) under `settings`: the fingerprint is the
// SHA-256 of the key, one zero byte and the body's compact text; a fresh "tavolind-" key. Fails
// only with kNoRandom.
core::Result<norvash::Job> new_job(const norvash::Config& settings, const core::json::Value& request,
                                   std::string title);

// {jobKey, analysis, retryAfter, categoryIds, excludeFromKnowledge, mailKind}.
core::json::Value job_view(const norvash::Job& job, unsigned retry_after);

// --- the job store ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxJobs = 1'000;
inline constexpr const char* kJobsLocked = "Bitte zuerst das Postfach entsperren.";
inline constexpr const char* kAccountMoved = "Die Kontokonfiguration hat sich geändert. Bitte erneut versuchen.";
inline constexpr const char* kJobNotFound = "Gespeicherter Auftrag nicht gefunden.";

// What a start hands to the store.
struct PendingStart {
  std::string mail_key;
  norvash::Job job;         // with sourceRefs, automatic and mailKind set by the start
  std::string email;        // the account's address as the start read it
  norvash::Config settings;  // those the request was built with
  bool automatic = false;
  bool exclude_from_knowledge = false;  // as the start decided it
  std::optional<std::string> source_ref;
};

// Each of the three changes takes the vault lock, changes a copy, saves it and keeps it only
// when the save succeeded; each folds later jobs of one fingerprint into the first before it
// writes the list. Callers hold the knowledge lock.
//
// Takes the start's job in: merged into the stored job of the same fingerprint, or appended
// while fewer than kMaxJobs are stored (norvash::kJobLimit otherwise). Answers the job as the
// store now holds it. kAccountMoved when the account's address or the key changed meanwhile.
// The limit's failure is store_full.
core::Failing<norvash::Job> start_vault_update(const core_state::AppState& state, const PendingStart& start);
// Replaces the first stored job of the job's fingerprint, whole; kJobNotFound when none is.
core::Status store_job(const core_state::AppState& state, const norvash::Job& job);
// After the service confirmed a deletion: suppresses automatic summaries of the job's mail and
// source references and removes every job whose fingerprint is `job_key`.
core::Status action_vault_update(const core_state::AppState& state, const norvash::Job& job, std::string_view job_key);

// Folds every later job of a fingerprint into the first, in list order, as a profile merge can
// leave them: source references united, `automatic` and `excludeFromKnowledge` ORed, the first
// answer kept or taken from the first duplicate that has one (with its sub-job, unless the
// first's was submitted), a missing sub-job taken from a duplicate; all else the first's.
void fold_duplicates(std::vector<norvash::Job>& jobs);

// --- starting an analysis ---------------------------------------------------------------------

inline constexpr std::size_t kMaxFolderBytes = 2'000;
inline constexpr std::size_t kMaxSourceIdBytes = 100;
inline constexpr const char* kActiveChanged = "Das aktive Mailkonto hat sich geändert.";
inline constexpr const char* kAutomaticOff = "Automatische Zusammenfassungen sind ausgeschaltet.";
inline constexpr const char* kBadStoredId = "Ungültige gespeicherte Analyse-ID.";

// The lower-case hexadecimal SHA-256 of the compact JSON array [mailbox key, folder, id].
std::string source_ref(std::string_view mailbox_key, std::string_view folder, std::string_view folder_id);

// Starts the analysis of one mail, or continues the one an earlier start of the same request
// asked for: at most one exchange for the analysis (a first POST or a poll) and one mail-kind
// step. Answers the job view, {"suppressed": true} for an automatic start of a suppressed mail,
// or a sentence with its kind: refused where the mail itself is (its place, its limits, the
// request's size, the service's 400 and 413), store_full at the store's limit. Holds the
// knowledge lock throughout.
core::Failing<core::json::Value> start(const core_state::AppState& state, norvash::MailInput mail);

// The mail-kind step on `job` (changed in place and written back): sends the sub-job once the
// mail's analysis is completed, polls it, or with `forced` repeats a failed one. Answers the
// seconds for the view's retryAfter; a failed exchange is stored as the sub-job's error (60 s)
// and only a failed write-back is the answer. The caller holds the knowledge lock.
core::Result<unsigned> classification_step(const core_state::AppState& state, const norvash::Config& settings,
                                           norvash::Job& job, bool forced);

// --- polls the service no longer answers ------------------------------------------------------

// The member that marks an answer this device made up: a poll of a queued or running analysis
// was answered 404, so the service no longer knows it.
inline constexpr std::string_view kLocalFailureKey = "localFailure";
inline constexpr std::string_view kLocalFailure = "poll-404";

// Whether a failure of norvash::call_with_kind is the one of a 404 answer.
bool is_not_found(const core::Failure& failure);
// Whether a poll that failed with `failure` for `analysis` leaves it a zombie: 404 on a queued
// or running analysis.
bool is_zombie_poll(const std::optional<core::json::Value>& analysis, const core::Failure& failure);
// The stored analysis as failed on this device: same members, "status" "failed", no result, the
// sentence as error.message and the local mark.
core::json::Value local_failure(const core::json::Value& analysis, std::string_view sentence);
// Whether the analysis carries the local mark.
bool is_local_failure(const std::optional<core::json::Value>& analysis);

// --- job actions -----------------------------------------------------------------------------

inline constexpr const char* kActionLost = "Norvash-Aktion unterbrochen.";
inline constexpr const char* kClassifyOff = "Die KI-Einstufung ist ausgeschaltet.";
inline constexpr const char* kAnalysisFirst = "Bitte zuerst die Mailanalyse abschließen.";
inline constexpr const char* kBadClassifyMail = "Ungültige Nachricht für die Einstufung.";
inline constexpr const char* kMailMoved = "Die Mailzuordnung hat sich geändert. Bitte erneut öffnen.";
inline constexpr const char* kOneKind = "Bitte genau eine Einstufung zurückmelden.";
inline constexpr const char* kNoArchiveLock =
    "Diese ältere Analyse entstand ohne Archiv-Sperre. Bitte eine neue Analyse mit aktiviertem Ausschluss erstellen.";
inline constexpr const char* kKindUnconfirmed =
    "Norvash hat die Einstufung noch nicht bestätigt. Bitte die Einstufung zuerst erneut abfragen oder wiederholen "
    "und anschließend beide Analysen löschen.";
inline constexpr const char* kKindDeleteUnconfirmed = "Norvash hat die Löschung der Einstufung nicht bestätigt.";
inline constexpr const char* kDeleteUnconfirmed = "Norvash hat die Löschung nicht bestätigt.";

// One action on the stored job named by `job_key` (its fingerprint): "poll", "retry", "delete",
// "feedback", "knowledge", "classify", "kind_retry" or "kind_feedback". Answers the job view,
// {"deleted": true} for a delete, or one sentence; whatever fails before a write leaves the
// stored job as it was. Holds the knowledge lock throughout; blocking.
core::Result<core::json::Value> action(const std::string& job_key, const std::string& operation,
                                       core::json::Value payload, const core_state::AppState& state);

// --- the status and summaries views ---------------------------------------------------------

inline constexpr std::size_t kMaxSummaryIds = 100;
inline constexpr const char* kTooManySummaries = "Zu viele Nachrichten für die Zusammenfassungsansicht.";

// The assistant for the state's account and, with `message_id` (a stable id), one mail: the
// public settings, the mail's exclusion and suppression, its latest job, the customer-mail job
// and the knowledge permission. May make the capability exchange; changes nothing.
core::Result<core::json::Value> status(const core_state::AppState& state, const std::optional<std::string>& message_id);
// For each listed message of `folder`: the job a start from that folder recorded, with its
// status, summary and mail kind. Takes only the vault lock; sends nothing.
core::Result<core::json::Value> summaries(const std::string& folder, const std::vector<std::string>& ids,
                                          const core_state::AppState& state);
// The same on the state narrowed to `account_id` when one is given.
core::Result<core::json::Value> scoped_summaries(const std::optional<std::string>& account_id,
                                                 const std::string& folder, const std::vector<std::string>& ids,
                                                 const core_state::AppState& state);

// Every fixed sentence a start can answer, its own and those of what it calls (the vault's save
// sentences aside).
const std::vector<std::string_view>& start_sentences();

namespace testing {
// Replaces the cache's monotonic clock (an empty function restores the steady clock). Tests only.
void set_clock(std::function<Instant()> clock);
// Runs between a start's building of its job and the store's take-over (empty: nothing). Tests
// only.
void set_before_store(std::function<void()> hook);
}  // namespace testing

}  // namespace norvash_service
