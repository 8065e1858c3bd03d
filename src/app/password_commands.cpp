// The bodies of the app-password and device-unlock commands.
#include "app/bodies.hpp"
#include "state/password.hpp"
#include "state/unlock_plugin.hpp"

namespace app::bodies {

namespace {

Answer without_value(core::Status status) {
  if (!status) return core::fail(std::move(status.error()));
  return core::json::Value();
}

}  // namespace

Answer account_unlock(AppState state, Args args) {
  return password::unlock(state, args.secret("masterPassword"));
}

// The answer gets deviceUnlockReset in the command's own step after the job.
Answer account_change_password(AppState state, Args args) {
  const core::Secret current = args.secret("currentPassword");
  const core::Secret next = args.secret("newPassword");
  return password::change(state, current, next);
}

Answer device_unlock(AppState state, Args) { return without_value(unlock_plugin::unlock(state)); }

Answer device_unlock_set(AppState state, Args args) {
  return without_value(unlock_plugin::set(state, args.text("mode")));
}

Answer device_unlock_status(AppState, Args) { return unlock_plugin::status(); }

}  // namespace app::bodies
