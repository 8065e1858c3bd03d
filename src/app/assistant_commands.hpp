#pragma once
// The writing assistant's long-running commands: storing its settings (creating the vault on a
// device that has none) and one request to the user's AI server.
#include <filesystem>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/ai_config.hpp"
#include "vault/envelope.hpp"

namespace app {

inline constexpr const char* kUnlockFirst = "Bitte entsperre zuerst dein Postfach in den Einstellungen.";

// The body of ai_configure. Its own checks of model and examples run before the vault lock is
// taken; `master_password` seals a vault this call creates and is ignored while the vault is
// unlocked.
core::Status ai_configure_blocking(const ai::AiConfig& config, const core::Secret& master_password,
                                   const std::filesystem::path& data_dir, const vault::VaultSlot& vault);

}  // namespace app
