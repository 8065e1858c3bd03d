// The generic request command and the writing-example command, both handed to the operation
// router.
#include <nlohmann/json.hpp>

#include "app/bodies.hpp"
#include "app/core_api.hpp"

namespace app::bodies {

Answer app_request(AppState state, Args args) {
  return core_api::command(state, args.text("operation"), args.json("payload"));
}

// Unscoped, and whatever the operation answers on success, the command answers null.
Answer ai_add_example(AppState state, Args args) {
  auto added = core_api::command(state, "ai_add_example", core::json::Value(nlohmann::json{{"text", args.text("text")}}));
  if (!added) return core::fail(std::move(added.error()));
  return core::json::Value();
}

}  // namespace app::bodies
