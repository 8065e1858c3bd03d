// The assistant settings in the vault: stored as the assistant prepares them.
#include <utility>

#include "app/core_api.hpp"
#include "assistant/ai.hpp"
#include "vault/envelope.hpp"

namespace core_api {

core::Status store_ai_config(const core_state::AppState& state, const ai::AiConfig& config) {
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    auto prepared = ai::prepare_config(config, data.ai);
    if (!prepared) return core::fail(std::move(prepared.error()));
    data.ai = std::move(*prepared);
    return core::ok();
  });
}

}  // namespace core_api
