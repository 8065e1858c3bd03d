// The writing assistant's settings: the base address rules, validation, preparing newly
// entered settings and the page's view of them.
#include "assistant/ai.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "core/text.hpp"

namespace ai {

namespace {

constexpr const char* kTooLong = "Die KI-Serveradresse ist zu lang.";
constexpr const char* kInvalid = "Bitte eine gültige KI-Serveradresse eingeben.";
constexpr const char* kNotAllowed =
    "Bitte eine HTTPS-API-Basisadresse ohne Zugangsdaten, Parameter oder Fragment verwenden. HTTP ist nur für "
    "localhost oder private IP-Adressen erlaubt.";
constexpr const char* kWithEndpoint =
    "Bitte die API-Basisadresse angeben, zum Beispiel https://ki.example.com/v1, ohne /responses oder "
    "/chat/completions.";
constexpr const char* kModelOrExamples = "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.";
constexpr const char* kKeyMissing =
    "API-Schlüssel fehlt. Für einen Server ohne Anmeldung bitte „Ohne API-Schlüssel“ auswählen.";
constexpr const char* kBadKey = "Ungültiger API-Schlüssel.";
constexpr const char* kEnterKey = "Bitte einen API-Schlüssel eingeben oder „Ohne API-Schlüssel“ auswählen.";
constexpr const char* kServerChanged =
    "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne API-Schlüssel“ auswählen. Der "
    "bisherige Schlüssel wird nicht an einen anderen Server übertragen.";
// Used only by config_view when no settings are stored. prepare_config does not fill it in, so an
// empty submitted model is refused.
constexpr std::string_view kDefaultModel = "gpt-5-mini";

std::optional<std::array<unsigned char, 4>> ipv4_of(const net::url::Url& url) {
  if (url.host_kind != net::url::HostKind::Ipv4 || !url.host) return std::nullopt;
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, url.host->c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 16>> ipv6_of(const net::url::Url& url) {
  if (url.host_kind != net::url::HostKind::Ipv6 || !url.host) return std::nullopt;
  std::string text = *url.host;
  // inet_pton accepts no brackets, so "[::1]" is cut to "::1" first.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool is_ipv6_loopback(const std::array<unsigned char, 16>& a) {
  for (std::size_t i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

// localhost, 10/8, 127/8, 172.16/12, 192.168/16, ::1 and fc00::/7.
bool is_local(const net::url::Url& url) {
  if (url.host_kind == net::url::HostKind::Domain) return url.host == "localhost";
  if (auto v4 = ipv4_of(url)) {
    const auto& a = *v4;
    // The mask 0xf0 keeps the upper four bits of the second byte: 172.20 gives 16 and is local,
    // 172.32 gives 32 and is not.
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // 0xfe ignores the lowest bit, so first bytes 0xfc and 0xfd both match, which is fc00::/7.
  if (auto v6 = ipv6_of(url)) return is_ipv6_loopback(*v6) || ((*v6)[0] & 0xfe) == 0xfc;
  return false;
}

// Returns a view into the caller's characters, which must outlive it. "/v1//" becomes "/v1", and
// "/" becomes empty.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

core::Status check_key_transport(const AiConfig& config, const net::url::Url& url) {
  if (!config.anonymous && url.scheme == "http" && !is_loopback(url)) return core::fail(kKeyNeedsTls);
  return core::ok();
}

bool is_loopback(const net::url::Url& url) {
  if (url.host_kind == net::url::HostKind::Domain) return url.host == "localhost";
  if (auto v4 = ipv4_of(url)) return (*v4)[0] == 127;
  if (auto v6 = ipv6_of(url)) return is_ipv6_loopback(*v6);
  return false;
}

core::Result<net::url::Url> check_base_url(std::string_view text) {
  if (text.size() > kMaxBaseUrlBytes) return core::fail(kTooLong);
  auto url = net::url::parse(core::trim_white_space(text));
  if (!url) return core::fail(kInvalid);
  const bool no_host = !url->host || url->host->empty();
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && is_local(*url));
  if (no_host || url->has_credentials() || url->query || url->fragment || !scheme_ok) return core::fail(kNotAllowed);
  const std::string path = url->pathname();
  // Slashes go first so that "/v1/responses/" is caught like "/v1/responses". request() appends
  // these endings itself, and a base that already had one would give "/v1/responses/responses".
  const std::string_view trimmed = strip_trailing_slashes(path);
  if (trimmed.ends_with("/responses") || trimmed.ends_with("/chat/completions")) return core::fail(kWithEndpoint);
  return std::move(*url);
}

// The string is built in the same expression as href(), while the characters the view points into
// still exist.
std::string stored_base_url(const net::url::Url& url) { return std::string(strip_trailing_slashes(url.href())); }

core::Status validate_config(const AiConfig& config) {
  if (auto url = check_base_url(config.base_url); !url) return core::fail(std::move(url.error()));
  // The blank test ignores surrounding white space, but the limit counts the model text as it
  // stands, padding included.
  const bool model_ok = !core::trim_white_space(config.model).empty() && config.model.size() <= kMaxModelBytes;
  bool examples_ok = config.examples.size() <= kMaxExamples;
  for (const std::string& example : config.examples) examples_ok = examples_ok && example.size() <= kMaxExampleBytes;
  if (!model_ok || !examples_ok) return core::fail(kModelOrExamples);
  // An anonymous record may lack a key, yet a key it does carry still has to pass the size and
  // control character test below.
  if (!config.anonymous && core::trim_white_space(config.api_key.view()).empty()) return core::fail(kKeyMissing);
  if (config.api_key.size() > kMaxKeyBytes || core::has_control_character(config.api_key.view()))
    return core::fail(kBadKey);
  return core::ok();
}

// Brings address, model and key into their normal form first, because the comparison with the
// stored server and the validation both work on that form. `n` is the caller's copy, rewritten in
// place and returned.
core::Result<AiConfig> prepare_config(AiConfig n, const std::optional<AiConfig>& previous) {
  auto url = check_base_url(n.base_url);
  if (!url) return core::fail(std::move(url.error()));
  n.base_url = stored_base_url(*url);
  n.model = std::string(core::trim_white_space(n.model));
  n.api_key = core::Secret(core::trim_white_space(n.api_key.view()));
  // Choosing no key drops a typed one and never falls back to the stored one.
  if (n.anonymous) {
    n.api_key = core::Secret();
  } else if (n.api_key.empty()) {
    // An empty key, or one of white space only after the trimming above, means that the stored key
    // should stay. Without stored settings there is none to keep.
    if (!previous) return core::fail(kEnterKey);
    auto stored = check_base_url(previous->base_url);
    if (!stored) return core::fail(std::move(stored.error()));
    // Both addresses are compared in stored form, so a trailing slash makes no difference, while a
    // changed path such as /v1 to /v2 asks for the key again.
    if (stored_base_url(*stored) != n.base_url) return core::fail(kServerChanged);
    // If the previous record was anonymous and holds no key, this copies an empty one and
    // validate_config answers kKeyMissing.
    n.api_key = previous->api_key;
  }
  if (auto valid = validate_config(n); !valid) return core::fail(std::move(valid.error()));
  // `url` was parsed before base_url was rewritten, but the two differ only in trailing slashes,
  // so scheme and host are the same.
  if (auto transport = check_key_transport(n, *url); !transport) return core::fail(std::move(transport.error()));
  return n;
}

// Without stored settings the page gets defaults it can show in its form; `configured` is what
// tells these from settings that happen to be equal.
core::json::Value config_view(const std::optional<AiConfig>& config) {
  nlohmann::json view = nlohmann::json::object();
  view["anonymous"] = config ? config->anonymous : false;
  view["baseUrl"] = config ? config->base_url : std::string(kDefaultBaseUrl);
  view["configured"] = config.has_value();
  view["examples"] = config ? nlohmann::json(config->examples) : nlohmann::json::array();
  view["model"] = config ? config->model : std::string(kDefaultModel);
  view["protocol"] = std::string(protocol_name(config ? config->protocol : Protocol::Responses));
  return core::json::Value(std::move(view));
}

}  // namespace ai
