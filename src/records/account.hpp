#pragma once
// One mail account: its record, the two JSON forms, the public view and the static checks.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/tokens.hpp"

namespace mail {

struct AccountConfig {
  std::string name;
  std::string email;
  std::string username;
  core::Secret password;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_username;  // empty: `username` serves
  core::Secret smtp_password;  // empty: `password` serves
  std::optional<outlook_auth::Tokens> oauth;  // present: a Microsoft 365 account (XOAUTH2)

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;

  // Nothing, or the sentence of the first failing check; no network.
  core::Status validate() const;
  // The twelve-key view without secrets, keys ascending; `id` is the mailbox key of `email`.
  core::json::Value public_view() const;
};

// The view of an optional account: null without one.
core::json::Value public_view(const std::optional<AccountConfig>& account);

// Reads the record from either JSON form (or the connection command's `config`): keys outside
// the record are skipped, `smtpUsername`, `smtpPassword` and `oauth` may be missing. Errors
// are the reader's own; each caller answers its own sentence.
core::Result<AccountConfig> read_account(const core::json::Node& node);
core::Result<AccountConfig> read_account(const core::json::Value& value);
// Text form: all eleven keys, in declaration order.
void write_account(core::json::Writer& out, const AccountConfig& account);
// Value form, for the profile snapshot.
core::json::Value account_to_value(const AccountConfig& account);

// The one address check: local part (dot-atom or quoted string, 1-64 bytes) "@" domain (host
// name, internationalised names through IDNA, or an IP address, bare or in brackets).
bool is_valid_address(std::string_view address);

// A UUID in one of its four text forms (32 hex digits, 8-4-4-4-12, that in braces, that
// behind "urn:uuid:"); any case, version and variant.
bool is_uuid(std::string_view text);

}  // namespace mail
