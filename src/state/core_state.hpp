#pragma once
// The one application state every command and background step works on, through clones.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "core/bell.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"
#include "core/mailbox_key.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "vault/record.hpp"

// The runtimes of subsystems above the state: the state holds them by handle, and each
// subsystem defines its own type and makes its value on first use, under the handle's lock.
namespace incoming {
struct Monitor;
}
namespace outlook_auth {
struct Pending;
}
namespace customer_mail {
struct Runtime;
}
namespace semantic_service {
struct Runtime;
}

namespace core_state {

inline constexpr const char* kVaultPoisoned = "App-Speicher ist gesperrt.";
inline constexpr const char* kNoAccount = "Bitte verbinde oder entsperre dein Mailkonto.";

using core::now_ms;

class AppState {
 public:
  explicit AppState(std::filesystem::path data_dir);
  // Copies are the clones: the locks and runtimes are shared, the path, scope and flags copied.
  AppState(const AppState&) = default;
  AppState& operator=(const AppState&) = default;
  AppState(AppState&&) noexcept = default;
  AppState& operator=(AppState&&) noexcept = default;

  std::filesystem::path data_dir;
  std::optional<std::string> scope;
  core::Shared<std::optional<vault::Unlocked>> vault;
  core::SharedLock mail_lock;
  core::Shared<std::shared_ptr<customer_mail::Runtime>> customer_mail;
  core::SharedLock store_lock;
  core::SharedLock files_lock;
  core::SharedLock norvash_lock;
  core::Shared<std::shared_ptr<semantic_service::Runtime>> semantic;
  // By mailbox key; clearing the map drops every monitor.
  core::Shared<std::map<std::string, std::shared_ptr<incoming::Monitor>>> monitors;
  // The Microsoft sign-in in progress; null when there is none.
  core::Shared<std::shared_ptr<outlook_auth::Pending>> outlook_pending;
  core::SharedLock cloud_lock;
  // Moves on whenever the connections threads keep open to mail stores must go: the vault
  // unlocked, the app password changed, an account stored or another one made active. A kept
  // connection remembers the value it was opened under; its thread closes it at its next store
  // use once the value moved on (or when the thread ends).
  std::shared_ptr<std::atomic<std::uint64_t>> store_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Rung when a command may have given the background step work: the tick sleeps on it while
  // no part of its step can have any (app/startup.hpp).
  std::shared_ptr<core::Bell> background_bell = std::make_shared<core::Bell>();
  bool knowledge_storage_supported = false;
  bool knowledge_storage_known = false;

  // The account of this state (the scope's, or the active one when unscoped), copied.
  core::Result<mail::AccountConfig> account() const;
  // The account of this state's scope inside `data`; takes no lock.
  const mail::AccountConfig* account_in(const vault::Data& data) const;
  mail::AccountConfig* account_in(vault::Data& data) const;
  // One clone per connected account, each narrowed to it; empty while locked.
  std::vector<AppState> account_states() const;
  // A clone narrowed to `id` (checked to name an account), or an unchanged clone without one.
  core::Result<AppState> scoped(const std::optional<std::string>& id) const;
  // Retires every kept store connection (see store_epoch).
  void end_store_connections() const { store_epoch->fetch_add(1); }
  // data_dir/mail/<mailbox key of the account>; not created here.
  core::Result<std::filesystem::path> mail_dir() const;
};

}  // namespace core_state
