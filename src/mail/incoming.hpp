#pragma once
// The new-mail monitor: notices mail arriving in an account's inbox and hands each message,
// once, to automatic analysis and to the semantic search queue; it also keeps the account's
// open automatic analyses moving. The inbox position lives in the vault (the incoming
// cursor); everything else here lives in memory only.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "records/analysis_job.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_sentences.hpp"
#include "vault/record.hpp"

namespace core_state {
class AppState;
}
namespace net::imap {
class Session;
}

namespace incoming {

inline constexpr std::string_view kInbox = "INBOX";
inline constexpr std::size_t kMaxOpenJobs = 4;
inline constexpr std::size_t kMaxNewUids = 2;
inline constexpr std::int64_t kRecheckMs = 2'000;      // after a check that found new mail
inline constexpr std::int64_t kPollRetryMs = 60'000;   // after a failed job poll
inline constexpr std::int64_t kMinRetrySeconds = 2;
inline constexpr std::int64_t kMaxRetrySeconds = 60;
inline constexpr std::int64_t kMinBackoffMs = 60'000;  // least wait after a check that failed
inline constexpr std::size_t kMaxBodyChars = 80'000;   // Unicode scalar values

inline constexpr const char* kExamineFailed = "Posteingang konnte nicht geprüft werden.";
inline constexpr const char* kNoValidity = "Posteingang hat keine gültige UIDVALIDITY.";
inline constexpr const char* kNoUidNext = "Posteingang hat keine gültige UIDNEXT.";
inline constexpr const char* kSearchFailed = "Neue Mails konnten nicht geprüft werden.";
inline constexpr const char* kMailBusy = "Mailzugriff ist beschäftigt.";
inline constexpr const char* kAccountChanged = "Das aktive Mailkonto hat sich geändert.";

// The sentences of the start's refusals that are about the mail itself, not about the service's
// state (the start gives them as refused): asking again would be refused the same way, so the
// cursor moves past the mail. The monitor reads the kind; the list names them.
inline constexpr std::array<std::string_view, 8> kStartFailsForGood = {
    norvash::kBadMailRef,  norvash::kNoStableId,      norvash::kTextLimit,       norvash::kThreadLimit,
    norvash::kUnwritable,  norvash::kRequestTooLarge, norvash::kContractBreach, norvash::kServiceTooLarge,
};
// The job store is full (store_full). The cursor moves past the mail too, and since the limit
// says nothing about the mail, it still goes to the semantic queue, which does not depend on the
// analysis.
inline constexpr std::string_view kStartRefusedByTheStore = norvash::kJobLimit;

// What the monitor does with a new mail after its fetch or its start.
enum class Next {
  try_later,               // the mail stays before the cursor; the check backs off
  pass_over,               // the cursor moves past the mail
  pass_over_to_the_index,  // the cursor moves past the mail, which goes to the semantic queue
};
// A failed fetch: a message gone, refused or beyond the memory is passed over, any other failure
// (a stale folder state too) tried later.
Next after_fetch_failure(const core::Failure& failure);
// A failed start: refused is passed over, store_full passed over to the index, any other
// failure tried later.
Next after_start_failure(const core::Failure& failure);

// The monitor of one account, in the state's map under its mailbox key. Times are on the
// monotonic clock of Services::now_ms.
struct Monitor {
  std::int64_t next_check_ms = 0;  // no inbox check starts before this
  std::map<std::string, std::int64_t> retry_ms{};  // per job key: not polled before this
};

// The answer of one folder check.
struct CheckResult {
  std::vector<std::uint32_t> uids;  // new UIDs, ascending, at most kMaxNewUids
  std::uint32_t validity = 0;       // the folder's UIDVALIDITY
  std::uint32_t last = 0;           // UIDNEXT - 1, or 0 when UIDNEXT is 0
  bool reset = false;               // no cursor, or one of another validity; uids is then empty
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// What the monitor calls outside its own subsystem. Records of subsystems that have no types
// yet travel as JSON values.
struct Services {
  // norvash_service::start: the analysis input of one mail; answers the job view or the
  // suppressed marker, or a sentence with its kind.
  std::function<core::Failing<core::json::Value>(const norvash::MailInput& input, const core_state::AppState& state)>
      start_analysis;
  // norvash_service::action with the operation "poll" and an empty object as payload.
  std::function<core::Result<core::json::Value>(const std::string& job_key, const core_state::AppState& state)>
      poll_job;
  // semantic_service::enqueue_and_save with a Task object {email, folder, id, stable_id}.
  std::function<core::Status(const core_state::AppState& state, const core::json::Value& task)> enqueue_semantic;
  // Monotonic milliseconds; the steady clock when empty.
  std::function<std::int64_t()> now_ms;
};

// Examines `folder` read-only and finds the UIDs above the cursor (undeleted, ascending, the
// first kMaxNewUids). Without a cursor, or with one of another UIDVALIDITY, nothing is found
// and the result is marked reset. The result always carries the folder's current position.
core::Result<CheckResult> check_new_uids(net::imap::Session& session, std::string_view folder,
                                         const std::optional<vault::Cursor>& cursor);

// The stored jobs that are still open for the account `mailbox_key`, at most kMaxOpenJobs, in
// stored order: automatic, of the account, with an analysis that is queued or running, or,
// with `classify_mail`, completed while its mail-kind sub-job still has work to do.
std::vector<norvash::Job> open_jobs(const std::vector<norvash::Job>& jobs, std::string_view mailbox_key,
                                    bool classify_mail);

// The `address` texts of the elements that are objects with a text `address`, in order.
std::vector<std::string> recipient_addresses(const core::json::Value& to);

// The analysis input of a new inbox message from its full message record.
norvash::MailInput analysis_input(const core::json::Value& message, std::string_view message_id,
                                  std::string_view account_email);

// The seconds a poll answer asks to wait, clamped to kMinRetrySeconds..kMaxRetrySeconds.
std::int64_t retry_seconds(const core::json::Value& poll_answer);

// One monitor step for the account of `state` (narrowed to it): polls its open automatic
// analyses, checks the inbox when due and hands new mail on. Answers nothing or the sentence
// that ended the step; callers ignore it. Does nothing while another step holds the map.
core::Status process_new_mail(const core_state::AppState& state, const Services& services);

// process_new_mail for every connected account in turn; one account's failure never keeps the
// others from their step.
void run_monitors(const core_state::AppState& state, const Services& services);

}  // namespace incoming

namespace mail {

// A signed-in session of its own on `folder`, check_new_uids, then LOGOUT (its answer
// ignored). The sentences keep the word "Posteingang" for any folder.
core::Result<incoming::CheckResult> check_folder(const AccountConfig& account, std::string_view folder,
                                                 const std::optional<vault::Cursor>& cursor);
// check_folder on "INBOX".
core::Result<incoming::CheckResult> check_inbox(const AccountConfig& account,
                                                const std::optional<vault::Cursor>& cursor);

}  // namespace mail
