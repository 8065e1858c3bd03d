#pragma once
// Connecting one mail account given as a whole record: check it, sign in live, then store it
// as the active account, creating the vault on a device that has none.
#include <filesystem>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"
#include "vault/envelope.hpp"

namespace app {

inline constexpr const char* kUnlockExistingVault = "Bitte zuerst den vorhandenen App-Speicher entsperren.";

// The body of account_connect. `master_password` seals a vault this call creates and is
// ignored while the vault is unlocked. Checks and the live sign-in run before the vault lock
// is taken; nothing is stored unless all of them pass. Answers the account's public view.
core::Result<core::json::Value> account_connect_blocking(const mail::AccountConfig& config,
                                                         const std::filesystem::path& data_dir,
                                                         const core::Secret& master_password,
                                                         const vault::VaultSlot& vault);

}  // namespace app
