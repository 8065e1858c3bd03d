// The quick commands, run on the IPC thread one at a time: the start gate's status, account
// switching, the assistant's switches and views, the local calendar, the cloud sign-in state
// and the knowledge service's views; also autostart and the password change's own step.
#include <nlohmann/json.hpp>

#include "app/bodies.hpp"
#include "calendar/calendar_file.hpp"
#include "app/core_api.hpp"
#include "app/operations.hpp"
#include "assistant/ai.hpp"
#include "cloud/cloud_commands.hpp"
#include "knowledge/norvash_service.hpp"

namespace app::bodies {

Answer account_status(AppState state, Args) {
  return operations::account_status(state, operations::kCommandStatus);
}

Answer account_list(AppState state, Args) { return operations::account_list(state); }

Answer account_select(AppState state, Args args) { return operations::account_select(state, args.text("id")); }

Answer ai_preferences(AppState state, Args) { return core_api::ai_status(state); }

// The same vault change as the router's operation, with the arguments already read.
Answer ai_managed_set(AppState state, Args args) {
  const core_api::ManagedAi change{args.boolean("enabled"), args.optional_strings("examples")};
  if (auto done = core_api::update_writing_examples(state, change); !done) return core::fail(std::move(done.error()));
  return core::json::Value();
}

// The same vault change as the router's operation, with the flag already read.
Answer ai_set_enabled(AppState state, Args args) {
  if (auto done = core_api::set_ai_enabled(state, args.boolean("enabled")); !done)
    return core::fail(std::move(done.error()));
  return core::json::Value();
}

Answer ai_status(AppState state, Args) { return operations::ai_settings(state); }

Answer calendar_load(AppState state, Args) { return core_api::load_calendar(state); }

Answer calendar_save(AppState state, Args args) { return core_api::save_calendar(state, args.json("events")); }

Answer cloud_status(AppState state, Args) { return cloud_commands::status(state); }

// The service narrows the state itself.
Answer nv_summaries(AppState state, Args args) {
  return norvash_service::scoped_summaries(args.optional_text("accountId"), args.text("folder"), args.strings("ids"),
                                           state);
}

// Starting with the session is not offered on this system; `enabled` is read and ignored.
Answer autostart(AppState, Args) {
  return core::json::Value(nlohmann::json{{"enabled", false}, {"supported", false}});
}

Answer after_change_password(core::json::Value value) {
  if (value->is_object()) value.get()["deviceUnlockReset"] = false;
  return value;
}

}  // namespace app::bodies
