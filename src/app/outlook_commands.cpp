// The page's Microsoft sign-in dialog: thin job bodies over outlook_auth.
#include "app/bodies.hpp"
#include "mail/outlook_auth.hpp"

namespace app::bodies {

Answer outlook_begin(AppState state, Args args) {
  return outlook_auth::begin(state, args.record<outlook_auth::Login>("config"));
}

Answer outlook_poll(AppState state, Args args) {
  return outlook_auth::poll(state, args.text("loginId"), args.secret("masterPassword"));
}

Answer outlook_cancel(AppState state, Args args) { return outlook_auth::cancel(state, args.text("loginId")); }

}  // namespace app::bodies
