#include "app/assistant_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "app/bodies.hpp"
#include "assistant/ai.hpp"
#include "assistant/semantic_search.hpp"
#include "core/text.hpp"
#include "state/vault_changes.hpp"

namespace app {

namespace {

constexpr const char* kNoModel = "Bitte gib ein Modell an.";
constexpr const char* kTooManyExamples = "Bitte höchstens 10 kurze Schreibbeispiele verwenden.";
constexpr const char* kNotSetUp = "Bitte richte zuerst den Schreibassistenten ein.";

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

// The gate and the copy of the settings take the vault lock briefly; the request itself runs
// with no lock held.
Answer ai_request(AppState state, Args args) {
  if (auto gate = core_api::require_ai(state); !gate) return core::fail(std::move(gate.error()));
  std::optional<ai::AiConfig> settings;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(core_state::kVaultPoisoned);
    const std::optional<vault::Unlocked>& slot = **guard;
    if (slot) settings = slot->data.ai;
  }
  if (!settings) return core::fail(kNotSetUp);
  auto text = ai::request(*settings, args.text("mode"), args.json("message"), args.text("draft"),
                          args.text("instruction"), false);
  if (!text) return core::fail(std::move(text.error()));
  return core::json::Value(nlohmann::json(std::move(*text)));
}

Answer semantic_request(AppState state, Args args) {
  auto scoped = state.scoped(args.optional_text("accountId"));
  if (!scoped) return core::fail(std::move(scoped.error()));
  return core_api::semantic_command(*scoped, args.text("operation"), args.json("payload"));
}

}  // namespace app::bodies
