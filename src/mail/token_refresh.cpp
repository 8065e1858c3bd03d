/*
 * Hands out a stored account whose access token still has enough life left, redeeming the refresh
 * token at the token endpoint when it has not. The HTTP exchange comes first, outside any vault
 * mutation; the new tokens are then stored, provided the entry still holds the refresh token that
 * was redeemed. The caller gets the renewed account only after that write succeeded, and an error
 * at any step ends the call.
 */
#include "mail/token_refresh.hpp"

#include <string>

#include "core/clock.hpp"
#include "state/core_state.hpp"
#include "core/mailbox_key.hpp"
#include "mail/token_endpoint.hpp"
#include "vault/envelope.hpp"

namespace outlook_auth {

namespace {

constexpr const char* kAccountGone = "Das Mailkonto hat sich geändert.";
constexpr const char* kAccountChanged = "Das Mailkonto wurde zwischenzeitlich geändert. Bitte erneut laden.";

}  // namespace

core::Result<mail::AccountConfig> refresh(const core_state::AppState& state) {
  auto account = state.account();
  if (!account) return core::fail(std::move(account.error()));
  if (!account->oauth) return account;
  const Tokens& stored = *account->oauth;
  if (auto valid = validate(stored); !valid) return core::fail(std::move(valid.error()));
  // expires_at counts seconds and now_ms milliseconds, hence the division. At second 1000 a token
  // expiring at 1121 is returned as it is, while one expiring at 1120 is renewed.
  if (stored.expires_at > core::now_ms() / 1000 + kRefreshMargin) return account;

  // The redeemed token is kept apart: the vault write below compares against it.
  const core::Secret used = stored.refresh_token;
  auto answer = post_form(stored.tenant, "token",
                          {{"client_id", stored.client_id},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", used.view()},
                           {"scope", kScope}});
  if (!answer) return core::fail(std::move(answer.error()));
  if (answer->status != 200) return core::fail(error_text(answer->body));
  auto renewed = parse_tokens(stored.client_id, stored.tenant, answer->body, used.view());
  if (!renewed) return core::fail(std::move(renewed.error()));

  if (auto written = store_refreshed_token(state, account->email, used.view(), *renewed); !written)
    return core::fail(std::move(written.error()));
  // Moved only now, because the store above still had to read the tokens.
  account->oauth = std::move(*renewed);
  return account;
}

core::Status store_refreshed_token(const core_state::AppState& state, std::string_view email,
                                   std::string_view used_refresh_token, const Tokens& tokens) {
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    data.normalize_accounts();
    const std::string key = core_state::mailbox_key(email);
    auto found = data.accounts.find(key);
    if (found == data.accounts.end()) return core::fail(kAccountGone);
    mail::AccountConfig& entry = found->second;
    // Finding the key is not enough. The address must match exactly, and a different refresh token
    // means another writer got in during the exchange, whose tokens must not be overwritten.
    if (entry.email != email || !entry.oauth || entry.oauth->refresh_token.view() != used_refresh_token)
      return core::fail(kAccountChanged);
    entry.oauth = tokens;
    // data.account holds tokens of its own; updating the map entry alone would leave the redeemed
    // ones there.
    if (data.account && core_state::mailbox_key(data.account->email) == key) data.account->oauth = tokens;
    return core::ok();
  });
}

}  // namespace outlook_auth
