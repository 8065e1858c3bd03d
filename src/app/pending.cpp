// Everything not built yet, in one place: whoever builds a body deletes its lines here.
#include "app/pending.hpp"

#include "app/bodies.hpp"

namespace app::pending {

namespace {
Answer not_yet() { return core::fail(kNotAvailable); }
}  // namespace

void customer_mail_step(const core_state::AppState&) {}
void semantic_index_step(const core_state::AppState&) {}

// The router's and the quick commands' services.
using core::json::Value;
using core_state::AppState;

Answer calendar_remote_command(const AppState&, const std::string&, Value) { return not_yet(); }
Answer calendar_preferences_store(const AppState&, const Value&) { return not_yet(); }

Answer invitation_command(const AppState&, Value) { return not_yet(); }

Answer norvash_status(const AppState&, const std::optional<std::string>&) { return not_yet(); }
Answer norvash_action(const std::string&, const std::string&, Value, const AppState&) { return not_yet(); }
Answer norvash_summaries(const std::string&, const std::vector<std::string>&, const AppState&) { return not_yet(); }
Answer norvash_scoped_summaries(const std::optional<std::string>&, const std::string&, const std::vector<std::string>&,
                                const AppState&) {
  return not_yet();
}

Answer semantic_command(const AppState&, const std::string&, Value) { return not_yet(); }

}  // namespace app::pending

namespace app::bodies {

namespace {
Answer not_yet() { return core::fail(pending::kNotAvailable); }
}  // namespace

Answer semantic_request(AppState, Args) { return not_yet(); }
Answer nv_action(AppState, Args) { return not_yet(); }

}  // namespace app::bodies
