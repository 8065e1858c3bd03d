#pragma once
// The Microsoft identity platform's device authorization and token endpoints: one form POST
// per exchange, the OAuth error texts, and the reading of token answers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/tokens.hpp"

namespace outlook_auth {

// The identity platform's sign-in host and the resource whose scopes are asked for. Tests
// reach a fake platform through net::testing::override_host on kSignInHost.
inline constexpr std::string_view kSignInHost = "login.microsoftonline.com";
inline constexpr std::string_view kResource = "https://outlook.office.com";
// The scope text of every devicecode and refresh request.
inline constexpr std::string_view kScope =
    "offline_access https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
// Where the user may be sent to enter the code.
inline constexpr std::string_view kVerificationHosts[] = {kSignInHost, "microsoft.com", "www.microsoft.com"};

inline constexpr std::size_t kMaxAnswerBytes = 256000;
inline constexpr std::int64_t kMaxTokenLifetime = 86400;

// One answer of the identity platform: the HTTP status and the body read as JSON. Kept as a
// parsed node so that integer kinds stay as sent; its texts are zeroed on release.
struct FormAnswer {
  std::uint16_t status = 0;
  core::json::Node body;
};

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// https://<sign-in host>/<tenant>/oauth2/v2.0/<endpoint>, the tenant verbatim.
std::string endpoint_url(std::string_view tenant, std::string_view endpoint);

// One form POST ("devicecode" or "token") with a client of its own: 30 s for everything,
// redirects never followed, the answer capped at 256,000 bytes and read as JSON whatever
// the status. Sentences: "Microsoft-Verbindung konnte nicht erstellt werden.", "Microsoft ist
// gerade nicht erreichbar. Bitte erneut versuchen.", "Microsoft-Antwort konnte nicht gelesen
// werden.", "Microsoft-Antwort ist zu groß.", "Microsoft hat eine ungültige Antwort geliefert."
core::Result<FormAnswer> post_form(std::string_view tenant, std::string_view endpoint, const Pairs& pairs);

// The German sentence for an OAuth error answer, by its top-level `error` text.
std::string error_text(const core::json::Node& answer);

// A top-level member of an answer object; null when the answer is no object or lacks the
// member, and also when the member is repeated, so that no reading picks one of two values.
const core::json::Node* answer_member(const core::json::Node& answer, std::string_view key);
// The same for a text member; null when the member is no text.
const std::string* answer_text(const core::json::Node& answer, std::string_view key);

// The answer's top-level `error` text; absent when the answer is no object, has no such
// text, or repeats the member.
std::optional<std::string_view> error_code(const core::json::Node& answer);

// Reads a successful token answer. client_id and tenant are copied into the record; without
// a `refresh_token` text the previous one serves when given. The record passes
// outlook_auth::validate or its sentence is the answer. expiresAt is now (UTC) + expires_in.
core::Result<Tokens> parse_tokens(std::string_view client_id, std::string_view tenant,
                                  const core::json::Node& answer,
                                  std::optional<std::string_view> previous_refresh_token);

}  // namespace outlook_auth
