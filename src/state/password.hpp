#pragma once
// The app password itself: unlocking the vault with it and sealing the vault under a new one.
#include <cstddef>
#include <functional>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace password {

inline constexpr std::size_t kMaxNewPasswordBytes = 500;
inline constexpr const char* kWrongPassword = "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";
inline constexpr const char* kNewPasswordSize =
    "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.";
inline constexpr const char* kChangeBusy = "App-Speicher ist beschäftigt.";
inline constexpr const char* kUnlockFirst = "Bitte zuerst die App entsperren.";
inline constexpr const char* kWrongCurrent = "Das bisherige App-Passwort stimmt nicht.";
inline constexpr const char* kBackupNotRenewed =
    "Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den lokalen Speicher prüfen.";

// Opens credentials.json (or its backup) with `password` and holds the vault unlocked with it.
// The key is derived without the vault lock. When a vault is already held, it is kept as it
// is (saves made meanwhile survive) and the password only has to match the held one. Answers
// the active account's public view, or null without one.
core::Result<core::json::Value> unlock(const core_state::AppState& state, core::Secret password);

// Seals the held record under `next` once `current` opens the vault file, then renews
// credentials.bak so that both files open with the new password only. Answers
// {"changed":true,"warning":null} or, when the backup could not be renewed, the warning text.
core::Result<core::json::Value> change(const core_state::AppState& state, const core::Secret& current,
                                       const core::Secret& next);

namespace testing {

// Runs `hook` once, in the next unlock, after the file was opened and before the vault lock is
// taken (another save or change landing in between). Tests only.
void before_unlock_swap(std::function<void()> hook);
// The next renewal of credentials.bak after a change fails, once. Tests only.
void fail_backup_renewal();

}  // namespace testing

}  // namespace password
