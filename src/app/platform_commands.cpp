// The platform commands: background delivery, links, QR scanning and dictation.
#include "app/bodies.hpp"
#include "app/background_plugin.hpp"
#include "app/voice.hpp"

namespace app::bodies {

Answer background_badge(AppState state, Args args) {
  // `unread` is read by the frame and not used: no badge is set on this platform.
  return background_plugin::badge(state, args.text("accountId"));
}

Answer background_configure(AppState state, Args) { return background_plugin::configure(state); }

Answer background_battery_settings(AppState, Args) { return background_plugin::battery_settings(); }

Answer background_notification_settings(AppState, Args) { return background_plugin::notification_settings(); }

Answer background_status(AppState, Args) { return background_plugin::status(); }

Answer open_external(AppState, Args args) { return background_plugin::open_external(args.text("url")); }

Answer qr_scan(AppState, Args) { return background_plugin::qr_scan(); }

Answer dictate(AppState, Args) { return voice::dictate(); }

}  // namespace app::bodies
