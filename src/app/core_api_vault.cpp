// The assistant settings in the vault: stored as the assistant prepares them.
#include "app/core_api.hpp"
#include "app/operations.hpp"

namespace core_api {

core::Status store_ai_config(const core_state::AppState& state, const ai::AiConfig& config) {
  return operations::ai_configure(state, config, nullptr, operations::kRouterConfigure);
}

}  // namespace core_api
