// The page's cloud account commands: thin job bodies over cloud_commands.
#include "app/bodies.hpp"
#include "calendar/calendar_preferences.hpp"
#include "cloud/cloud_commands.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/sync.hpp"

namespace app::bodies {

// The local Secret has to outlive the call, since login_with_otp is handed a view of the password
// and not a copy. A missing or null otp arrives as an empty string, so the login code can't tell
// an absent code from an empty one.
Answer cloud_login(AppState state, Args args) {
  const core::Secret password = args.secret("password");
  return cloud::login_with_otp(state, args.text("url"), args.text("email"), password.view(), args.boolean("register"),
                               args.optional_text("otp").value_or(""));
}

Answer cloud_logout(AppState state, Args) { return cloud::logout(state); }

// The table checks only that direction is a string; which values count is left to cloud::sync.
Answer cloud_sync(AppState state, Args args) { return cloud::sync(state, args.text("direction")); }

Answer cloud_touch(AppState state, Args) { return cloud::touch(state); }

Answer cloud_security(AppState state, Args args) { return cloud_commands::security(state, args.json("payload")); }

// Works from the url and payload alone: the state is left unnamed and nothing from it reaches the
// recovery.
Answer cloud_recover(AppState, Args args) { return cloud_commands::recover(args.text("url"), args.json("payload")); }

Answer cloud_team(AppState state, Args args) { return cloud_commands::team(state, args.json("payload")); }

Answer cloud_managed_ai(AppState state, Args args) { return cloud_commands::managed_ai(state, args.json("payload")); }

// The store function is passed in as an argument, so this body is where cloud_commands gets tied
// to calendar_preferences.
Answer cloud_calendar_preferences(AppState state, Args args) {
  return cloud_commands::calendar_preferences(state, args.json("payload"), calendar_preferences::store);
}

}  // namespace app::bodies
