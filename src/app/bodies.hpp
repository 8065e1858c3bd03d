#pragma once
// The command bodies of the table, one per command. Each is defined by the module that does
// its work; src/app/pending.cpp holds those whose subsystem is not there yet.
#include "app/commands.hpp"

namespace app::bodies {

using core_state::AppState;

// Quick commands.
Answer account_status(AppState state, Args args);
Answer account_list(AppState state, Args args);
Answer account_select(AppState state, Args args);
Answer ai_status(AppState state, Args args);
Answer ai_preferences(AppState state, Args args);
Answer ai_set_enabled(AppState state, Args args);
Answer ai_managed_set(AppState state, Args args);
Answer nv_summaries(AppState state, Args args);
Answer calendar_load(AppState state, Args args);
Answer calendar_save(AppState state, Args args);
Answer cloud_status(AppState state, Args args);

Answer autostart(AppState state, Args args);

// Long-running commands, run as one job each.
Answer account_unlock(AppState state, Args args);
Answer account_change_password(AppState state, Args args);
Answer account_connect(AppState state, Args args);
Answer mail_request(AppState state, Args args);
Answer save_attachment(AppState state, Args args);
Answer outlook_begin(AppState state, Args args);
Answer outlook_poll(AppState state, Args args);
Answer outlook_cancel(AppState state, Args args);
Answer app_request(AppState state, Args args);
Answer update_request(AppState state, Args args);
Answer ai_configure(AppState state, Args args);
Answer ai_request(AppState state, Args args);
Answer ai_add_example(AppState state, Args args);
Answer semantic_request(AppState state, Args args);
Answer nv_status(AppState state, Args args);
Answer nv_start(AppState state, Args args);
Answer nv_action(AppState state, Args args);
Answer nv_configure(AppState state, Args args);
Answer cloud_login(AppState state, Args args);
Answer cloud_logout(AppState state, Args args);
Answer cloud_sync(AppState state, Args args);
Answer cloud_touch(AppState state, Args args);
Answer cloud_recover(AppState state, Args args);
Answer cloud_security(AppState state, Args args);
Answer cloud_team(AppState state, Args args);
Answer cloud_managed_ai(AppState state, Args args);
Answer cloud_calendar_preferences(AppState state, Args args);

// Long-running commands whose body runs in the call's task, without a job.
Answer device_unlock(AppState state, Args args);
Answer device_unlock_set(AppState state, Args args);
Answer device_unlock_status(AppState state, Args args);
Answer background_badge(AppState state, Args args);
Answer background_configure(AppState state, Args args);
Answer background_battery_settings(AppState state, Args args);
Answer background_notification_settings(AppState state, Args args);
Answer background_status(AppState state, Args args);
Answer open_external(AppState state, Args args);
Answer qr_scan(AppState state, Args args);
Answer dictate(AppState state, Args args);

// The command's own step after the job of account_change_password.
Answer after_change_password(core::json::Value value);

}  // namespace app::bodies
