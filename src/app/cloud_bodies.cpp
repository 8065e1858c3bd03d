// The page's cloud account commands: thin job bodies over cloud_commands.
#include "app/bodies.hpp"
#include "app/pending.hpp"
#include "calendar/calendar_preferences.hpp"
#include "cloud/cloud_commands.hpp"

namespace app::bodies {

Answer cloud_security(AppState state, Args args) { return cloud_commands::security(state, args.json("payload")); }

Answer cloud_recover(AppState, Args args) { return cloud_commands::recover(args.text("url"), args.json("payload")); }

Answer cloud_team(AppState state, Args args) { return cloud_commands::team(state, args.json("payload")); }

Answer cloud_managed_ai(AppState state, Args args) { return cloud_commands::managed_ai(state, args.json("payload")); }

Answer cloud_calendar_preferences(AppState state, Args args) {
  return cloud_commands::calendar_preferences(state, args.json("payload"), calendar_preferences::store);
}

}  // namespace app::bodies
