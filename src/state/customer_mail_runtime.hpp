#pragma once
// The customer-mail job's own state, shared by every clone of the application state. It lives
// on the state's floor so that the knowledge status view can read it without including the
// cloud folder, which itself calls the knowledge service.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace customer_mail {

// What the job last learnt about one account.
struct AccountRun {
  std::optional<std::string> error;  // the sentence of the account's last failed run
  std::uint64_t sources = 0;         // customer sources the service last reported
  std::uint64_t stored = 0;          // customer messages stored at the service
  std::int64_t next_run_ms = 0;      // ms since the epoch
};

struct Runtime {
  bool registered = false;
  // Per account id: the time (ms since the epoch) of the account's next scan.
  std::map<std::string, std::int64_t> next_scan_ms;
  // Per account key, in ascending key order.
  std::map<std::string, AccountRun> accounts;
  // Mailboxes the service confirmed at the last registration, and that registration's error.
  std::uint64_t registered_mailboxes = 0;
  std::optional<std::string> mailbox_error;
};

}  // namespace customer_mail
