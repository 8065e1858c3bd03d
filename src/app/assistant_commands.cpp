// The writing assistant's long-running commands: storing its settings (creating the vault on a
// device that has none) and one request to the user's AI server.
#include <utility>

#include "app/bodies.hpp"
#include "app/operations.hpp"
#include "assistant/ai.hpp"
#include "assistant/semantic_search.hpp"
#include "vault/envelope.hpp"

namespace app::bodies {

namespace {

constexpr const char* kUnlockFirst = "Bitte entsperre zuerst dein Postfach in den Einstellungen.";

}  // namespace

// `masterPassword` seals a vault this call creates and is ignored while the vault is unlocked.
Answer ai_configure(AppState state, Args args) {
  const core::Secret password = args.secret("masterPassword");
  const vault::FirstVault first{password.view(), kUnlockFirst};
  if (auto stored = operations::ai_configure(state, args.record<ai::AiConfig>("config"), &first,
                                             operations::kCommandConfigure);
      !stored)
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
