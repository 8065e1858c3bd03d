#pragma once
// Renewing a Microsoft access token before the account's servers are contacted.
#include <string_view>

#include "core/result.hpp"
#include "records/account.hpp"
#include "records/tokens.hpp"

namespace core_state {
class AppState;
}

namespace outlook_auth {

// A token expiring within this many seconds (or expired) is renewed first.
inline constexpr std::int64_t kRefreshMargin = 120;

// The account of the state (its scope's, or the active one), with a valid access token: a
// password account unchanged, a Microsoft account renewed when its token expires within
// 120 seconds. Renewed tokens are in the vault when this answers. No lock is held while
// Microsoft is asked.
core::Result<mail::AccountConfig> refresh(const core_state::AppState& state);

// Writes renewed tokens for the account of `email`, as a compare-and-swap on the refresh
// token that was redeemed: when the stored account is gone, changed its address, lost its
// tokens or holds another refresh token, nothing is written and the answer is a sentence.
// The active account entry of the same mailbox gets the tokens too. Only refresh calls it.
core::Status store_refreshed_token(const core_state::AppState& state, std::string_view email,
                                   std::string_view used_refresh_token, const Tokens& tokens);

}  // namespace outlook_auth
