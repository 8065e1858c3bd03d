/*
 * Posts forms to the Microsoft sign-in service and turns the JSON answers into tokens or a
 * sentence for the user. post_form hands back the parsed body with its HTTP status and judges
 * neither; error_code and error_text read a refusal from that body, parse_tokens a grant. Their
 * field lookups go through answer_member, so they share its view of what counts as missing.
 */
#include "mail/token_endpoint.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "net/http.hpp"

namespace outlook_auth {

namespace json = core::json;

namespace {

constexpr const char* kNoClient = "Microsoft-Verbindung konnte nicht erstellt werden.";
constexpr const char* kUnreachable = "Microsoft ist gerade nicht erreichbar. Bitte erneut versuchen.";
constexpr const char* kUnreadable = "Microsoft-Antwort konnte nicht gelesen werden.";
constexpr const char* kTooLarge = "Microsoft-Antwort ist zu groß.";
constexpr const char* kInvalidAnswer = "Microsoft hat eine ungültige Antwort geliefert.";

constexpr const char* kNoBearer = "Microsoft hat keinen gültigen Zugang geliefert.";
constexpr const char* kScopes = "Bitte sowohl IMAP- als auch SMTP-Zugriff bei Microsoft freigeben.";
constexpr const char* kLifetime = "Ungültige Microsoft-Gültigkeitsdauer.";

constexpr const char* kDeclined = "Die Microsoft-Anmeldung wurde abgelehnt.";
constexpr const char* kExpired =
    "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut verbinden.";
constexpr const char* kNoScopes = "Der Microsoft-App fehlen die Freigaben für IMAP und SMTP.";
constexpr const char* kBadClient =
    "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte App-Registrierung und öffentliche "
    "Clientflows prüfen.";
constexpr const char* kGeneral =
    "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und Kontorichtlinien prüfen.";

constexpr std::chrono::seconds kExchangeTime{30};

// The scope names granted, each without the resource address in front of it.
bool grants_mail_scopes(std::string_view scope) {
  bool imap = false;
  bool smtp = false;
  auto take = [&](std::string_view entry) {
    if (entry.empty()) return;
    // Cutting after the last slash turns "x/SMTP.Send" into "SMTP.Send"; an entry without a slash
    // is compared whole. The comparison is case-sensitive.
    const auto slash = entry.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    if (name == "IMAP.AccessAsUser.All") imap = true;
    if (name == "SMTP.Send") smtp = true;
  };
  // start marks the current entry, at the code point being read, pos the one after it. In
  // "x/SMTP.Send y" the space is at 11: take gets bytes 0 to 10 and start becomes 12. Two spaces
  // in a row yield an empty entry, which take ignores.
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < scope.size()) {
    const std::size_t at = pos;
    auto cp = core::next_code_point(scope, pos);
    if (!cp) {
      pos = at + 1;  // a malformed byte is part of an entry
      continue;
    }
    if (core::is_white_space(*cp)) {
      take(scope.substr(start, at - start));
      start = pos;
    }
  }
  // The last entry has no white space after it, so the loop never hands it over.
  take(scope.substr(start));
  return imap && smtp;
}

}  // namespace

// A key that occurs twice counts as absent, since nothing tells which value holds; the scan
// therefore runs on after the first match. The pointer leads into the answer and is valid only
// while that lives.
const json::Node* answer_member(const json::Node& answer, std::string_view key) {
  if (!answer.is_object()) return nullptr;
  const json::Node* found = nullptr;
  for (const auto& [name, value] : answer.members) {
    if (name != key) continue;
    if (found != nullptr) return nullptr;
    found = &value;
  }
  return found;
}

// A number or null under the key reads the same as a missing key.
const std::string* answer_text(const json::Node& answer, std::string_view key) {
  const json::Node* n = answer_member(answer, key);
  return n != nullptr && n->is_string() ? &n->text : nullptr;
}

std::string endpoint_url(std::string_view tenant, std::string_view endpoint) {
  // The parts are joined without escaping: tenant "common" and endpoint "token" give the path
  // "/common/oauth2/v2.0/token".
  return "https://" + std::string(kSignInHost) + "/" + std::string(tenant) + "/oauth2/v2.0/" + std::string(endpoint);
}

core::Result<FormAnswer> post_form(std::string_view tenant, std::string_view endpoint, const Pairs& pairs) {
  net::http::Request request;
  request.method = "POST";
  request.url = endpoint_url(tenant, endpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = net::http::form_encode(pairs);
  request.timeout = kExchangeTime;
  request.max_body = kMaxAnswerBytes;
  // Matched by position: in another order, an unreachable server would be reported with the wrong
  // sentence.
  request.sentences = {kNoClient, kUnreachable, kUnreadable, kTooLarge};
  auto response = net::http::perform(request);
  if (!response) return core::fail(std::move(response.error()));
  auto body = json::parse(response->body.view());
  if (!body) return core::fail(kInvalidAnswer);
  // The status travels with the body because a refusal is explained in the JSON, which error_text
  // needs.
  return FormAnswer{response->status, std::move(*body)};
}

// The view points into the answer, which must outlive it.
std::optional<std::string_view> error_code(const json::Node& answer) {
  const std::string* code = answer_text(answer, "error");
  if (code == nullptr) return std::nullopt;
  return std::string_view(*code);
}

// Codes not listed get the general sentence, "authorization_pending" among them, so a caller that
// polls has to look at error_code first.
std::string error_text(const json::Node& answer) {
  const auto code = error_code(answer);
  if (!code) return kGeneral;
  if (*code == "access_denied" || *code == "authorization_declined") return kDeclined;
  if (*code == "expired_token" || *code == "invalid_grant" || *code == "bad_verification_code") return kExpired;
  if (*code == "invalid_scope") return kNoScopes;
  if (*code == "invalid_client" || *code == "unauthorized_client") return kBadClient;
  return kGeneral;
}

core::Result<Tokens> parse_tokens(std::string_view client_id, std::string_view tenant, const json::Node& answer,
                                  std::optional<std::string_view> previous_refresh_token) {
  const std::string* type = answer_text(answer, "token_type");
  // OAuth token types ignore case, so "Bearer" and "bearer" both pass.
  if (type == nullptr || type->size() != 6 || !core::ascii_iequals(*type, "bearer")) return core::fail(kNoBearer);

  // An absent scope passes: OAuth lets a server omit it when it granted exactly what was
  // requested.
  if (const std::string* scope = answer_text(answer, "scope"); scope != nullptr && !grants_mail_scopes(*scope))
    return core::fail(kScopes);

  const json::Node* lifetime = answer_member(answer, "expires_in");
  // Only an unsigned JSON integer counts: 3600 passes if within the maximum, while 0, -1 and the
  // text "3600" are refused. The upper bound limits how far ahead expires_at can lie.
  if (lifetime == nullptr || lifetime->kind != json::Node::Kind::Unsigned || lifetime->u < 1 ||
      lifetime->u > static_cast<std::uint64_t>(kMaxTokenLifetime))
    return core::fail(kLifetime);

  Tokens tokens;
  tokens.client_id = std::string(client_id);
  tokens.tenant = std::string(tenant);
  // A missing access token is not refused here; the field keeps its default and validate below
  // decides.
  if (const std::string* access = answer_text(answer, "access_token")) tokens.access_token = core::Secret(*access);
  // A refresh answer may leave out a new refresh token, and the earlier one then stays in use.
  // Without this fallback the result would lose it.
  if (const std::string* refresh = answer_text(answer, "refresh_token"))
    tokens.refresh_token = core::Secret(*refresh);
  else if (previous_refresh_token)
    tokens.refresh_token = core::Secret(*previous_refresh_token);
  // Whole seconds: a clock at 10900 ms and a lifetime of 3600 give 10 + 3600 = 3610. Dropping the
  // fraction puts the expiry slightly early, not late.
  tokens.expires_at = core::now_ms() / 1000 + static_cast<std::int64_t>(lifetime->u);

  if (auto valid = validate(tokens); !valid) return core::fail(std::move(valid.error()));
  return tokens;
}

}  // namespace outlook_auth
