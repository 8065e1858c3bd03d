#include "app/account_connect.hpp"

#include "app/bodies.hpp"
#include "mail/verify.hpp"

namespace app {

core::Result<core::json::Value> account_connect_blocking(const mail::AccountConfig& config,
                                                         const std::filesystem::path& data_dir,
                                                         const core::Secret& master_password,
                                                         const vault::VaultSlot& vault) {
  if (auto valid = config.validate(); !valid) return core::fail(std::move(valid.error()));
  // The servers are asked before the vault lock is taken, so a slow server holds up nobody.
  if (auto verified = mail::verify(config); !verified) return core::fail(std::move(verified.error()));

  const vault::FirstVault first{master_password.view(), kUnlockExistingVault};
  auto stored = vault::mutate_or_create(vault, data_dir, first,
                                        [&](vault::Data& data) { return data.set_account(config); });
  if (!stored) return core::fail(std::move(stored.error()));
  return config.public_view();
}

}  // namespace app

namespace app::bodies {

Answer account_connect(AppState state, Args args) {
  auto connected = account_connect_blocking(args.record<mail::AccountConfig>("config"), state.data_dir, args.secret("masterPassword"), state.vault);
  if (connected) state.end_store_connections();
  return connected;
}

}  // namespace app::bodies
