#include "app/assistant_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "app/bodies.hpp"
#include "app/operations.hpp"
#include "assistant/ai.hpp"
#include "assistant/semantic_search.hpp"
#include "core/text.hpp"
#include "state/vault_changes.hpp"

namespace app {

namespace {

constexpr const char* kNoModel = "Bitte gib ein Modell an.";
constexpr const char* kTooManyExamples = "Bitte höchstens 10 kurze Schreibbeispiele verwenden.";

}  // namespace

core::Status ai_configure_blocking(const ai::AiConfig& config, const core::Secret& master_password,
                                   const std::filesystem::path& data_dir, const vault::VaultSlot& vault) {
  if (core::trim_white_space(config.model).empty()) return core::fail(kNoModel);
  if (config.examples.size() > ai::kMaxExamples) return core::fail(kTooManyExamples);
  for (const std::string& example : config.examples)
    if (example.size() > ai::kMaxExampleBytes) return core::fail(kTooManyExamples);

  const vault::FirstVault first{master_password.view(), kUnlockFirst};
  return vault::mutate_or_create(vault, data_dir, first, [&](vault::Data& data) -> core::Status {
    auto prepared = ai::prepare_config(config, data.ai);
    if (!prepared) return core::fail(std::move(prepared.error()));
    data.ai = std::move(*prepared);
    return core::ok();
  });
}

}  // namespace app

namespace app::bodies {

Answer ai_configure(AppState state, Args args) {
  if (auto stored = ai_configure_blocking(args.record<ai::AiConfig>("config"), args.secret("masterPassword"), state.data_dir, state.vault); !stored)
    return core::fail(std::move(stored.error()));
  return core::json::Value();
}

Answer ai_request(AppState state, Args args) {
  const operations::AiRequest request{args.text("mode"), args.json("message"), args.text("draft"),
                                      args.text("instruction")};
  return operations::ai_request(state, request, operations::kCommandAiRequest);
}

Answer semantic_request(AppState state, Args args) {
  auto scoped = state.scoped(args.optional_text("accountId"));
  if (!scoped) return core::fail(std::move(scoped.error()));
  return core_api::semantic_command(*scoped, args.text("operation"), args.json("payload"));
}

}  // namespace app::bodies
