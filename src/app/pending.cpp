// Everything not built yet, in one place: whoever builds a body deletes its lines here.
#include "app/pending.hpp"

#include "app/bodies.hpp"

namespace app::pending {

namespace {
Answer not_yet() { return core::fail(kNotAvailable); }
}  // namespace

// The router's and the quick commands' services.
using core::json::Value;
using core_state::AppState;

Answer invitation_command(const AppState&, Value) { return not_yet(); }

}  // namespace app::pending

namespace app::bodies {

namespace {
Answer not_yet() { return core::fail(pending::kNotAvailable); }
}  // namespace

Answer cloud_login(AppState, Args) { return not_yet(); }
Answer cloud_logout(AppState, Args) { return not_yet(); }
Answer cloud_sync(AppState, Args) { return not_yet(); }
Answer cloud_touch(AppState, Args) { return not_yet(); }

}  // namespace app::bodies
