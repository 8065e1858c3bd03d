#pragma once
// The Microsoft OAuth token record of an account and its checks.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace outlook_auth {

// The Microsoft mail hosts; the sign-in picks the SMTP host by the account's kind.
inline constexpr std::string_view kImapHost = "outlook.office365.com";
inline constexpr std::uint16_t kImapPort = 993;
inline constexpr std::string_view kSmtpHostWork = "smtp.office365.com";
inline constexpr std::string_view kSmtpHostPersonal = "smtp-mail.outlook.com";
inline constexpr std::uint16_t kSmtpPort = 587;

struct Tokens {
  std::string client_id;
  std::string tenant;
  core::Secret access_token;
  core::Secret refresh_token;
  std::int64_t expires_at = 0;  // seconds since the epoch, UTC

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// All five keys required; any other key fails the read. Errors are the reader's own.
core::Result<Tokens> read_tokens(const core::json::Node& node);
// {clientId, tenant, accessToken, refreshToken, expiresAt}, in this order.
void write_tokens(core::json::Writer& out, const Tokens& tokens);
core::json::Value tokens_to_value(const Tokens& tokens);

// The token record's own check: app id and tenant, then both tokens.
core::Status validate(const Tokens& tokens);
// "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden." unless `client_id` is a UUID
// and `tenant` is "organizations", "consumers", "common" or a UUID.
core::Status validate_app(std::string_view client_id, std::string_view tenant);

}  // namespace outlook_auth
