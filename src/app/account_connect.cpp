// account_connect: the record the table read, stored by the operation the router runs too; a
// device without a vault gets one sealed with the call's app password.
#include "app/bodies.hpp"
#include "app/operations.hpp"
#include "records/account.hpp"
#include "vault/envelope.hpp"

namespace app::bodies {

namespace {

constexpr const char* kUnlockExistingVault = "Bitte zuerst den vorhandenen App-Speicher entsperren.";

}  // namespace

Answer account_connect(AppState state, Args args) {
  const core::Secret password = args.secret("masterPassword");
  const vault::FirstVault first{password.view(), kUnlockExistingVault};
  return operations::account_connect(state, args.record<mail::AccountConfig>("config"), &first);
}

}  // namespace app::bodies
