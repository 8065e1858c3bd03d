#pragma once
// The customer-mail job's own state, shared by every clone of the application state.
#include <cstdint>
#include <map>
#include <string>

namespace customer_mail {

struct Runtime {
  bool registered = false;
  // Per account id: the time (ms since the epoch) of the account's next scan.
  std::map<std::string, std::int64_t> next_scan_ms;
};

}  // namespace customer_mail
