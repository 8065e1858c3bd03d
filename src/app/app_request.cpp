// The generic request command, handed to the operation router, and the writing-example
// command, which runs the router's operation directly.
#include "app/bodies.hpp"
#include "app/core_api.hpp"
#include "app/operations.hpp"

namespace app::bodies {

Answer app_request(AppState state, Args args) {
  return core_api::command(state, args.text("operation"), args.json("payload"));
}

// Unscoped: the operation runs on the active account.
Answer ai_add_example(AppState state, Args args) { return operations::add_example(state, args.text("text")); }

}  // namespace app::bodies
