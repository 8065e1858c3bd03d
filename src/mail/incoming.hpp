#pragma once
// The new-mail monitor of one account.
#include <cstdint>

namespace incoming {

struct Monitor {
  std::int64_t next_poll_ms = 0;  // ms since the epoch; 0: poll at the next step
};

}  // namespace incoming
