// mail_request: which account, the store-only road, one online request at a time in the whole
// process, and the device's choice of keeping a sent copy.
#include <nlohmann/json.hpp>

#include "app/bodies.hpp"
#include "state/preferences.hpp"
#include "store/mail_cache.hpp"

namespace app::bodies {

Answer mail_request(AppState state, Args args) {
  const std::optional<std::string> account_id = args.optional_text("accountId");
  std::string operation = args.text("operation");
  core::json::Value payload = args.json("payload");

  auto scoped = state.scoped(account_id);
  if (!scoped) return core::fail(scoped.error());
  if (operation == "cached") return mail_cache::cached(*scoped, payload);

  auto held = scoped->mail_lock.lock();
  if (!held) return core::fail("Mailzugriff ist gesperrt.");
  if (operation == "send") {
    auto prefs = preferences::load(*scoped);
    if (!prefs) return core::fail(prefs.error());
    if (payload->is_null()) payload = core::json::Value(nlohmann::json::object());
    // Another kind of payload goes on unchanged; the mail store refuses it.
    if (payload->is_object()) payload.get()["storeSentCopy"] = prefs->sent_copy;
  }
  return mail_cache::request(*scoped, std::move(operation), std::move(payload));
}

}  // namespace app::bodies
