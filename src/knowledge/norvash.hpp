#pragma once
// The one exchange with the knowledge service: fixed base address, bearer key, compact JSON
// bodies of at most 256 KiB, the knowledge guard, a time-out, no redirects, JSON answers of at
// most 2,000,000 bytes and one German sentence for every failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http.hpp"
#include "records/norvash_config.hpp"

namespace norvash {

// The service's own origin; no caller, setting or argument chooses another.
inline constexpr std::string_view kServiceHost = "api.norvash.de";
inline constexpr std::string_view kBaseUrl = "https://api.norvash.de";
inline constexpr std::chrono::milliseconds kTimeout{30'000};
inline constexpr std::size_t kMaxRequestBytes = 262'144;
inline constexpr std::size_t kMaxAnswerBytes = 2'000'000;
inline constexpr unsigned kDefaultRetryAfter = 2;
inline constexpr unsigned kMaxRetryAfter = 60;

inline constexpr const char* kKnowledgeLocked = "Die Wissensübernahme ist für dieses Konto gesperrt.";
inline constexpr const char* kNoClient = "Norvash-Verbindung konnte nicht erstellt werden.";
inline constexpr const char* kBadMethod = "Ungültige Anfrage.";
inline constexpr const char* kUnwritable = "Die Norvash-Anfrage konnte nicht erstellt werden.";
inline constexpr const char* kRequestTooLarge =
    "Die Norvash-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien kürzen.";
inline constexpr const char* kUnreachable =
    "Norvash ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt werden.";
inline constexpr const char* kInterrupted = "Norvash-Antwort wurde unterbrochen.";
inline constexpr const char* kAnswerTooLarge = "Norvash hat eine zu große Antwort geliefert.";
inline constexpr const char* kNotJson = "Norvash hat keine gültige JSON-Antwort geliefert.";
inline constexpr const char* kFailed = "Die Norvash-Anfrage ist fehlgeschlagen. Bitte später erneut versuchen.";

// The sentence of an answer status outside 200-299.
std::string_view status_sentence(unsigned status);

class Transport;
namespace testing {
// Another time-out or base address, for test executables only.
Transport transport(std::chrono::milliseconds timeout, std::string base_url = std::string(kBaseUrl));
}  // namespace testing

// Where and how long one exchange goes: the service's address and 30 seconds.
class Transport {
 public:
  Transport() = default;
  std::string_view base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend Transport testing::transport(std::chrono::milliseconds timeout, std::string base_url);
  std::string base_url_{kBaseUrl};
  std::chrono::milliseconds timeout_ = kTimeout;
};

struct Answer {
  core::json::Value value;                  // any JSON value; its shape is the caller's to judge
  unsigned retry_after = kDefaultRetryAfter;  // seconds, 2..60
};

// One exchange: `settings` give the key and `knowledge_allowed`; `path` starts with
// "/api/mail/"; `body` is absent for GET and DELETE. The caller's body is never changed.
core::Result<Answer> call(const Config& settings, std::string_view method, std::string_view path,
                          const std::optional<core::json::Value>& body = std::nullopt,
                          const std::optional<std::string>& idempotency_key = std::nullopt);
core::Result<Answer> call(const Transport& transport, const Config& settings, std::string_view method,
                          std::string_view path, const std::optional<core::json::Value>& body = std::nullopt,
                          const std::optional<std::string>& idempotency_key = std::nullopt);

// The body's compact JSON text (keys ascending, non-finite numbers as null) when it is at most
// 262,144 bytes; kUnwritable when it cannot be written (invalid UTF-8), else kRequestTooLarge.
core::Result<std::string> check_size(const core::json::Value& body);

// The knowledge guard. Without permission the knowledge take-over and customer messages are
// refused (kKnowledgeLocked) before anything is built ...
core::Status guard_path(bool knowledge_allowed, std::string_view path);
// ... and a copy of the body is marked as excluded from knowledge.
core::json::Value mark_body(bool knowledge_allowed, std::string_view path, const core::json::Value& body);

// The polling hint of a Retry-After header value: whole seconds, 2 when missing or not a plain
// decimal number, clamped to 2..60.
unsigned retry_after(std::optional<std::string_view> header);

// What an answer means: a status outside 200-299 gives its sentence whatever the body holds;
// otherwise the body must be one JSON value (no byte order mark, nothing but white space around
// it) of at most 2,000,000 bytes.
core::Result<Answer> read_answer(const net::http::Response& response);

}  // namespace norvash
