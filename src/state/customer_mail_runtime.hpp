#pragma once
// The customer-mail job's own state, shared by every clone of the application state. It lives
// on the state's floor so that the knowledge status view can read it without including the
// cloud folder, which itself calls the knowledge service. Nothing of it is stored.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace core_state {
class AppState;
}
namespace incoming {
struct Services;
}

namespace customer_mail {

// Every interval of the job is measured on the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

// What the job last learnt about one mailbox's hand-over.
struct AccountRun {
  std::optional<std::string> error;  // the sentence the last run ended with
  std::uint64_t sources = 0;         // customer sources of the last sources answer
  std::uint64_t stored = 0;          // messages the service confirmed since the start
  std::optional<Instant> next_run;   // no run starts before this instant
};

struct Runtime {
  std::string registered_key;                 // of the last successful registration
  std::optional<std::string> mailbox_error;   // of the last failed attempt; cleared by a success
  std::optional<Instant> last_attempt;        // when the last registration attempt started
  std::optional<Instant> next_check;          // an unchanged registration waits until then
  std::uint64_t registered_mailboxes = 0;     // confirmed at the last successful registration
  std::map<std::string, AccountRun> accounts;  // by mailbox key

  // One pass of the background job: the mailbox registration, then per connected mailbox in
  // ascending key order its hand-over, one new-mail monitor step and one indexing step. Defined
  // with the job (cloud/customer_mail.cpp).
  static void run_once(const core_state::AppState& state, const incoming::Services& services);
};

}  // namespace customer_mail
