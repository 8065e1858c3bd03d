#pragma once
// The customer-mail job's own state, shared by every clone of the application state; the
// record itself is on the state's floor (state/customer_mail_runtime.hpp).
#include "state/customer_mail_runtime.hpp"

namespace core_state {
class AppState;
}

namespace customer_mail {

// One indexing step for the account `state` is scoped to, on its first queued mail, with the
// queue's bookkeeping afterwards: a success removes the task, a lasting failure moves it to
// the failures, any other failure pauses indexing for 60 seconds (the account alone when its
// own mail access failed). Skips silently whenever it cannot or need not run.
void semantic_step(const core_state::AppState& state);

}  // namespace customer_mail
