// Everything not built yet, in one place: whoever builds a body deletes its lines here.
#include "app/pending.hpp"

namespace app::pending {

namespace {
Answer not_yet() { return core::fail(kNotAvailable); }
}  // namespace

// The router's and the quick commands' services.
using core::json::Value;
using core_state::AppState;


}  // namespace app::pending
