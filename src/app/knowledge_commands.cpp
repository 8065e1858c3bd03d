// The knowledge assistant's commands: the arguments the frame checked, handed to the typed bodies.
#include "app/bodies.hpp"
#include "knowledge/norvash_commands.hpp"
#include "knowledge/norvash_service.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"

namespace app::bodies {

Answer nv_configure(AppState state, Args args) {
  return norvash_commands::nv_configure(state, args.record<norvash::Config>("config"), args.secret("masterPassword"));
}

Answer nv_start(AppState state, Args args) {
  return norvash_commands::nv_start(state, args.optional_text("accountId"), args.record<norvash::MailInput>("message"));
}

Answer nv_action(AppState state, Args args) {
  return norvash_service::action(args.text("jobKey"), args.text("operation"), args.json("payload"), state);
}

// On the worker pool: the view may wait for the capability exchange.
Answer nv_status(AppState state, Args args) {
  auto scoped = state.scoped(args.optional_text("accountId"));
  if (!scoped) return core::fail(std::move(scoped.error()));
  return norvash_service::status(*scoped, args.optional_text("messageId"));
}

}  // namespace app::bodies
