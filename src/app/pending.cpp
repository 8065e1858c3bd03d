// Everything not built yet, in one place: each later piece deletes its lines here.
#include "app/pending.hpp"

#include "app/bodies.hpp"

namespace app::pending {

namespace {
Answer not_yet() { return core::fail(kNotAvailable); }
}  // namespace

Answer mail_cached(const core_state::AppState&, const core::json::Value&) { return not_yet(); }
Answer mail_online(const core_state::AppState&, std::string, core::json::Value) { return not_yet(); }
core::Result<bool> sent_copy(const core_state::AppState&) { return core::fail(kNotAvailable); }
void background_step(core_state::AppState) {}

}  // namespace app::pending

namespace app::bodies {

namespace {
Answer not_yet() { return core::fail(pending::kNotAvailable); }
}  // namespace

Answer account_list(AppState, Args) { return not_yet(); }
Answer account_select(AppState, Args) { return not_yet(); }
Answer ai_status(AppState, Args) { return not_yet(); }
Answer ai_preferences(AppState, Args) { return not_yet(); }
Answer ai_set_enabled(AppState, Args) { return not_yet(); }
Answer ai_managed_set(AppState, Args) { return not_yet(); }
Answer nv_status(AppState, Args) { return not_yet(); }
Answer nv_summaries(AppState, Args) { return not_yet(); }
Answer calendar_load(AppState, Args) { return not_yet(); }
Answer calendar_save(AppState, Args) { return not_yet(); }
Answer cloud_status(AppState, Args) { return not_yet(); }

Answer save_attachment(AppState, Args) { return not_yet(); }
Answer outlook_begin(AppState, Args) { return not_yet(); }
Answer outlook_poll(AppState, Args) { return not_yet(); }
Answer outlook_cancel(AppState, Args) { return not_yet(); }
Answer app_request(AppState, Args) { return not_yet(); }
Answer ai_configure(AppState, Args) { return not_yet(); }
Answer ai_request(AppState, Args) { return not_yet(); }
Answer ai_add_example(AppState, Args) { return not_yet(); }
Answer semantic_request(AppState, Args) { return not_yet(); }
Answer nv_start(AppState, Args) { return not_yet(); }
Answer nv_action(AppState, Args) { return not_yet(); }
Answer nv_configure(AppState, Args) { return not_yet(); }
Answer cloud_login(AppState, Args) { return not_yet(); }
Answer cloud_logout(AppState, Args) { return not_yet(); }
Answer cloud_sync(AppState, Args) { return not_yet(); }
Answer cloud_touch(AppState, Args) { return not_yet(); }
Answer cloud_recover(AppState, Args) { return not_yet(); }
Answer cloud_security(AppState, Args) { return not_yet(); }
Answer cloud_team(AppState, Args) { return not_yet(); }
Answer cloud_managed_ai(AppState, Args) { return not_yet(); }
Answer cloud_calendar_preferences(AppState, Args) { return not_yet(); }

Answer background_badge(AppState, Args) { return not_yet(); }
Answer background_configure(AppState, Args) { return not_yet(); }
Answer background_battery_settings(AppState, Args) { return not_yet(); }
Answer background_notification_settings(AppState, Args) { return not_yet(); }
Answer background_status(AppState, Args) { return not_yet(); }
Answer open_external(AppState, Args) { return not_yet(); }
Answer qr_scan(AppState, Args) { return not_yet(); }
Answer dictate(AppState, Args) { return not_yet(); }

}  // namespace app::bodies
