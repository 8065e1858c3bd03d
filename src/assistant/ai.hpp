#pragma once
// The writing assistant: the rules for its settings (base address, model, examples, key), the
// view the page gets of them, and one request to the user's AI server. Nothing here takes a
// lock or touches a file; callers copy the settings out of the vault and store what they get.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/url.hpp"
#include "records/ai_config.hpp"

namespace ai {

inline constexpr std::size_t kMaxBaseUrlBytes = 2'000;
inline constexpr std::size_t kMaxModelBytes = 200;
inline constexpr std::size_t kMaxExamples = 10;
inline constexpr std::size_t kMaxExampleBytes = 15'000;
inline constexpr std::size_t kMaxKeyBytes = 4'096;

inline constexpr std::size_t kMaxDraftBytes = 50'000;
inline constexpr std::size_t kMaxInstructionBytes = 5'000;
inline constexpr std::size_t kMaxMessageBytes = 100'000;
inline constexpr std::size_t kMaxAnswerBytes = 2'000'000;
inline constexpr int kMaxOutputTokens = 2500;
inline constexpr std::chrono::milliseconds kRequestTimeout{90'000};

inline constexpr const char* kKeyNeedsTls =
    "Ein API-Schlüssel wird nur über HTTPS oder an localhost gesendet. Bitte HTTPS verwenden oder „Ohne "
    "API-Schlüssel“ auswählen.";

// --- settings ------------------------------------------------------------------------------

// The base address rules: at most 2,000 bytes before trimming; an absolute URL after trimming;
// https, or http to localhost and the private ranges; no credentials, query or fragment; not
// ending in /responses or /chat/completions. Answers the parsed URL.
core::Result<net::url::Url> check_base_url(std::string_view text);
// The parsed address as stored: its serialisation with every trailing "/" removed.
std::string stored_base_url(const net::url::Url& url);
// localhost, 127.0.0.0/8 and ::1: the only hosts a key may reach over plain HTTP.
bool is_loopback(const net::url::Url& url);
// kKeyNeedsTls for a record with a key whose address is plain HTTP to any other host: a
// private address on a foreign network may be anybody's.
core::Status check_key_transport(const AiConfig& config, const net::url::Url& url);

// Runs before every request and on every incoming profile: base address, then model and
// examples, then the key.
core::Status validate_config(const AiConfig& config);
// Newly entered settings against the stored ones (none when there are none): the normal form,
// the key kept only for the same server, then validation. A key for plain HTTP to a host that
// is not this machine is refused with kKeyNeedsTls.
core::Result<AiConfig> prepare_config(AiConfig submitted, const std::optional<AiConfig>& previous);
// {anonymous, baseUrl, configured, examples, model, protocol}; never the key.
core::json::Value config_view(const std::optional<AiConfig>& config);

// --- answers -------------------------------------------------------------------------------

// The generated text of a parsed chat-completions or responses answer, or the sentence that
// says what is wrong with it.
core::Result<std::string> chat_text(const core::json::Value& answer);
core::Result<std::string> responses_text(const core::json::Value& answer);
// An answer body as read from the server: JSON first, then the protocol's reader.
core::Result<std::string> answer_text(Protocol protocol, std::string_view body);

// --- the browser-hosted build's network guard ----------------------------------------------

// The addresses of a host name as texts ("192.0.2.1", "2001:db8::1"), or a failure.
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;
core::Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port);
// Private, reserved, loopback, link-local, multicast and documentation ranges, IPv6 outside
// 2000::/3, and anything that is no IP address text.
bool forbidden_address(std::string_view address);
// Checks the endpoint for the web flag: https, a host and a port, every resolved address
// public. Answers the address the connection is pinned to.
core::Result<std::string> web_guard(const net::url::Url& endpoint, const Resolver& resolve);

// --- the request ---------------------------------------------------------------------------

// What the tests may change about how a request travels.
struct Transport {
  std::chrono::milliseconds timeout = kRequestTimeout;
  Resolver resolve = system_resolve;  // used only with the web flag
};

// One summary ("summary"), revision ("revise") or reply draft ("reply"): one POST to the
// configured server, the answer checked strictly. `message` may be any JSON value; its
// `subject`, `from` and `body` are sent. `web` is set only by a browser-hosted build. Answers
// the generated text unchanged, or one sentence. Blocks for up to the time-out.
core::Result<std::string> request(const AiConfig& config, std::string_view mode, const core::json::Value& message,
                                  std::string_view draft, std::string_view instruction, bool web,
                                  const Transport& transport = {});

}  // namespace ai
