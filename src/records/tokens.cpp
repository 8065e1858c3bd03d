/*
 * Moves Microsoft token records between JSON and memory and checks their content. Reading and
 * checking are separate steps: read_tokens looks at keys and JSON types only, so a record with an
 * empty token still reads, and validate is what refuses it. validate builds on validate_app, which
 * can also be used alone when there are no tokens yet.
 */
#include "records/tokens.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "records/account.hpp"

namespace outlook_auth {

namespace json = core::json;

namespace {

// Large enough for any token the identity platform issues, small enough to keep a
// vault of 50 accounts modest.
constexpr std::size_t kMaxTokenBytes = 64000;

// Holds for one token: 1 to 64,000 bytes, both ends included, and no control character.
bool is_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenBytes && !core::has_control_character(token);
}

}  // namespace

core::Result<Tokens> read_tokens(const json::Node& node) {
  // Closed: a token record with an unknown key is not one we wrote.
  auto fields = json::Fields::of_closed(node, {"clientId", "tenant", "accessToken", "refreshToken", "expiresAt"});
  if (!fields) return std::unexpected(fields.error());
  Tokens tokens;
  // The two helpers differ in the type they give: `text` yields an ordinary string, `secret` a
  // core::Secret, which the token fields need. Either one fails on a missing key or a wrong type.
  auto text = [&](std::string_view key) -> core::Result<std::string> {
    auto n = fields->require(key);
    if (!n) return std::unexpected(n.error());
    return json::as_string(**n);
  };
  auto secret = [&](std::string_view key) -> core::Result<core::Secret> {
    auto n = fields->require(key);
    if (!n) return std::unexpected(n.error());
    return json::as_secret(**n);
  };
  auto client_id = text("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  auto tenant = text("tenant");
  if (!tenant) return std::unexpected(tenant.error());
  auto access = secret("accessToken");
  if (!access) return std::unexpected(access.error());
  auto refresh = secret("refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  auto expires_node = fields->require("expiresAt");
  if (!expires_node) return std::unexpected(expires_node.error());
  auto expires = json::as_int64(**expires_node);
  if (!expires) return std::unexpected(expires.error());
  // The record is filled only after all five members have been read, so a failure above never
  // leaves a half-filled one behind.
  tokens.client_id = std::move(*client_id);
  tokens.tenant = std::move(*tenant);
  tokens.access_token = std::move(*access);
  tokens.refresh_token = std::move(*refresh);
  tokens.expires_at = *expires;
  return tokens;
}

void write_tokens(json::Writer& out, const Tokens& tokens) {
  out.begin_object();
  out.key("clientId").string(tokens.client_id);
  out.key("tenant").string(tokens.tenant);
  // view() gives the token's real text, so the output has to be handled as a secret itself.
  out.key("accessToken").string(tokens.access_token.view());
  out.key("refreshToken").string(tokens.refresh_token.view());
  out.key("expiresAt").signed_number(tokens.expires_at);
  out.end_object();
}

// The keys end up in ascending order, accessToken first and tenant last, because nlohmann's object
// sorts them; write_tokens keeps its own order.
json::Value tokens_to_value(const Tokens& tokens) {
  nlohmann::json v = nlohmann::json::object();
  v["clientId"] = tokens.client_id;
  v["tenant"] = tokens.tenant;
  v["accessToken"] = std::string(tokens.access_token.view());
  v["refreshToken"] = std::string(tokens.refresh_token.view());
  v["expiresAt"] = tokens.expires_at;
  return json::Value(std::move(v));
}

core::Status validate_app(std::string_view client_id, std::string_view tenant) {
  // The three names are compared exactly, so "Common" is refused; any other tenant must be a UUID.
  const bool tenant_ok =
      tenant == "organizations" || tenant == "consumers" || tenant == "common" || mail::is_uuid(tenant);
  if (!mail::is_uuid(client_id) || !tenant_ok)
    return core::fail("Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden.");
  return core::ok();
}

core::Status validate(const Tokens& tokens) {
  // The app check comes first, so a record with both a bad app id and an empty token reports the
  // app id.
  if (auto app = validate_app(tokens.client_id, tokens.tenant); !app) return app;
  if (!is_token(tokens.access_token.view()) || !is_token(tokens.refresh_token.view()))
    return core::fail("Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.");
  return core::ok();
}

}  // namespace outlook_auth
