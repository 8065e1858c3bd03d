#pragma once
// The account server's client: one exchange per call with every failure as one sentence, the
// base address check, and the signed-in session kept in the vault's member `cloud`.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/cloud_config.hpp"

namespace cloud {

// The maker's account service, offered as the default in the sign-in form.
inline constexpr const char* kDefaultBaseUrl = "https://konto.quiravelle.de";

inline constexpr const char* kNoClient = "Verbindung konnte nicht erstellt werden.";
inline constexpr const char* kBadRequest = "Ungültige Anfrage.";
inline constexpr const char* kUnreachable = "Der Quiravelle-Server ist nicht erreichbar.";
inline constexpr const char* kBrokenOff = "Serverantwort unterbrochen.";
inline constexpr const char* kTooLarge = "Das synchronisierte Profil ist zu groß.";
inline constexpr const char* kNotJson = "Der Server liefert keine gültige Quiravelle-Antwort.";
inline constexpr const char* kFailed = "Die Quiravelle-Anfrage ist fehlgeschlagen.";
inline constexpr const char* kBadAddress = "Bitte eine gültige Quiravelle-Serveradresse eingeben.";
inline constexpr const char* kAddressRules =
    "Bitte die HTTPS-Basisadresse ohne Benutzername, Pfad oder Parameter verwenden. HTTP ist nur auf localhost "
    "zum Entwickeln erlaubt.";
inline constexpr const char* kSignInFirst = "Bitte zuerst am Quiravelle-Konto anmelden.";
inline constexpr const char* kNotSaved = "Anmeldung konnte nicht gespeichert werden.";

// Answers are one JSON document of at most this many bytes.
inline constexpr std::size_t kMaxAnswerBytes = 32'000'000;
// A server's "error" text is shown up to this many characters.
inline constexpr std::size_t kMaxErrorChars = 500;
// The wait for an answer's head, and then each wait for more of its body.
inline constexpr std::chrono::milliseconds kTimeout{40'000};
// A body slower than this (bytes per second, averaged over each such wait) is broken off:
// otherwise one byte per wait would hold the cloud lock for as long as the server likes.
inline constexpr std::size_t kMinBodyRate = 1000;

// One exchange's result: the parsed answer and the session cookie its first Set-Cookie header
// set, if any. The answer's strings are zeroed on release.
struct Exchange {
  core::json::Value document;
  std::optional<core::Secret> cookie;

  Exchange() = default;
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();
};

// One HTTP exchange with the account server: `method` (GET, POST, PUT) on the base address
// followed by `path`, with the cookie when given and the body as compact JSON when given.
// Plain http goes only to loopback; the name "localhost" is never resolved (127.0.0.1, then
// ::1 when nothing answers there). Touches no application state.
core::Result<Exchange> call(std::string_view base_url, std::string_view path, std::string_view method,
                            std::optional<std::string_view> cookie, const core::json::Value* body);

// The normal form of a typed base address: scheme, host and a port other than the default,
// without a trailing slash; or one of the two address sentences.
core::Result<std::string> check_base_url(std::string_view text);

// A copy of the stored session (with `Bases::skip` its bases stay absent), or "App-Speicher
// ist gesperrt." or kSignInFirst (vault locked, or no readable session).
core::Result<Config> load_session(const core_state::AppState& state, Bases bases = Bases::read);
// The stored session without its bases, and whether both bases are stored; the same sentences.
// The bases may be large: a run copies them (load_session) only when it uses them.
struct SessionHead {
  Config session;
  bool bases = false;
};
core::Result<SessionHead> load_session_head(const core_state::AppState& state);
// Stores the session in the vault (the vault's sentences; kNotSaved when the record cannot
// become JSON). Memory changes only after the vault file was saved.
core::Status save_session(const core_state::AppState& state, const Config& config);
// Removes the stored session; the same sentences.
core::Status clear_session(const core_state::AppState& state);

namespace testing {
// Replaces kTimeout for both waits (tests); zero restores it.
void set_timeout(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace cloud
