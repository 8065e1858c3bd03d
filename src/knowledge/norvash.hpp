#pragma once
// The one exchange with the knowledge service: fixed base address, bearer key, compact JSON
// bodies of at most 256 KiB, the knowledge guard, a time-out, no redirects, JSON answers of at
// most 2,000,000 bytes and one German sentence for every failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http.hpp"
#include "records/analysis_job.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"
#include "records/norvash_sentences.hpp"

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
inline constexpr const char* kUnreachable =
    "Norvash ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt werden.";
inline constexpr const char* kInterrupted = "Norvash-Antwort wurde unterbrochen.";
inline constexpr const char* kAnswerTooLarge = "Norvash hat eine zu große Antwort geliefert.";
inline constexpr const char* kNotJson = "Norvash hat keine gültige JSON-Antwort geliefert.";
inline constexpr const char* kFailed = "Die Norvash-Anfrage ist fehlgeschlagen. Bitte später erneut versuchen.";

inline constexpr std::string_view kAnalyzePath = "/api/mail/analyze";
inline constexpr std::string_view kAnalysesPath = "/api/mail/analyses/";

// The sentence of an answer status outside 200-299.
std::string_view status_sentence(unsigned status);

class Transport;
namespace testing {
// Another time-out or base address, for test executables only.
Transport transport(std::chrono::milliseconds timeout, std::string base_url = std::string(kBaseUrl));
// Replaces the 30-s time-out of every exchange made without a transport of its own, for callers
// that take none (the background job); zero restores it. Only builds with test seams read it:
// false when this build does not.
bool set_timeout(std::chrono::milliseconds timeout);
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
// call with the failure's kind: the answers 400 and 413, and a body check_size_with_kind
// refuses, are refused; the answer 404 is gone.
core::Failing<Answer> call_with_kind(const Config& settings, std::string_view method, std::string_view path,
                                     const std::optional<core::json::Value>& body = std::nullopt,
                                     const std::optional<std::string>& idempotency_key = std::nullopt);
core::Failing<Answer> call_with_kind(const Transport& transport, const Config& settings, std::string_view method,
                                     std::string_view path, const std::optional<core::json::Value>& body = std::nullopt,
                                     const std::optional<std::string>& idempotency_key = std::nullopt);

// The same exchange for a caller that reads a large answer itself: the body of a successful
// answer of at most 2,000,000 bytes, not yet parsed; parse_answer gives what call would.
struct TextAnswer {
  core::SecureBuffer body;
  unsigned retry_after = kDefaultRetryAfter;
};
core::Result<TextAnswer> call_text(const Transport& transport, const Config& settings, std::string_view method,
                                   std::string_view path, const std::optional<core::json::Value>& body = std::nullopt,
                                   const std::optional<std::string>& idempotency_key = std::nullopt);
core::Failing<TextAnswer> call_text_with_kind(const Transport& transport, const Config& settings,
                                              std::string_view method, std::string_view path,
                                              const std::optional<core::json::Value>& body = std::nullopt,
                                              const std::optional<std::string>& idempotency_key = std::nullopt);
core::Result<Answer> parse_answer(std::string_view body, unsigned retry_after);

// The body's compact JSON text (keys ascending, non-finite numbers as null) when it is at most
// 262,144 bytes; kUnwritable when it cannot be written (invalid UTF-8), else kRequestTooLarge.
core::Result<std::string> check_size(const core::json::Value& body);
// check_size, both of its sentences refused.
core::Failing<std::string> check_size_with_kind(const core::json::Value& body);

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

// --- analysis requests ---------------------------------------------------------------------

// Limits of one mail, in Unicode characters.
inline constexpr std::size_t kStableIdDigits = 64;
inline constexpr std::size_t kMaxTextChars = 80'000;
inline constexpr std::size_t kMaxThreadMessages = 20;
inline constexpr std::size_t kMaxThreadTextChars = 20'000;
inline constexpr std::size_t kMaxConversationChars = 120'000;

// The body of POST /api/mail/analyze for `input` under `settings` (as prepared for the call),
// keys ascending: the settings must validate, the mail must keep the limits above and the body's
// text must fit in 262,144 bytes; otherwise the first failing rule's sentence.
core::Result<core::json::Value> analysis_request(const Config& settings, std::string_view account_id,
                                                 const MailInput& input);
// analysis_request with the failure's kind: the mail's limits and the body's size are refused.
core::Failing<core::json::Value> analysis_request_with_kind(const Config& settings, std::string_view account_id,
                                                            const MailInput& input);

// --- analysis answers and follow-ups --------------------------------------------------------

inline constexpr const char* kUnexpectedContent = "Norvash hat einen unerwarteten Auftragsinhalt geliefert.";
inline constexpr const char* kNotConfirmed = "Die Analyse wurde noch nicht vom Server bestätigt.";
inline constexpr const char* kBadAnalysisId = "Ungültige Analyse-ID.";
inline constexpr const char* kBadAction = "Ungültige Aktion.";
inline constexpr const char* kUnknownAction = "Unbekannte Norvash-Aktion.";
inline constexpr const char* kKeyNotAllowed = "Unerlaubtes Feld für diese Aktion.";
inline constexpr const char* kRetryNeedsFailure = "Nur fehlgeschlagene Analysen können wiederholt werden.";
inline constexpr const char* kStillRunning = "Eine laufende Analyse kann noch nicht gelöscht werden.";
inline constexpr const char* kFeedbackNeeds =
    "Feedback benötigt eine abgeschlossene Analyse und mindestens eine Korrektur.";
inline constexpr const char* kForeignCategory = "Die Kategorie gehört nicht zur ursprünglichen Analyse.";
inline constexpr const char* kDraftNotText = "Der korrigierte Entwurf muss Text sein.";
inline constexpr const char* kExcludedForGood = "Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.";
inline constexpr const char* kKnowledgeNeeds =
    "Für die Wissensübernahme braucht es eine abgeschlossene Analyse und den Modus summary oder full.";
inline constexpr const char* kBadVersion = "Bitte eine gültige Dokumentversion eingeben.";

// "ma_" and 32 hexadecimal digits of either case.
bool is_analysis_id(std::string_view id);

// Whether `answer` is an analysis answer for `job` of the promised shape; kUnexpectedContent
// otherwise.
core::Status check_analysis(const core::json::Value& answer, const Job& job);

// One request on a stored analysis: method, path and body for norvash::call.
struct FollowUp {
  std::string method;
  std::string path;
  std::optional<core::json::Value> body;
};

// The request of `operation` ("poll", "retry", "delete", "feedback", "knowledge") on the job's
// stored analysis, or the sentence of the first rule it breaks; decided on the stored answer
// alone, nothing is asked.
core::Result<FollowUp> analysis_action(std::string_view operation, const Job& job, const core::json::Value& payload);

// Every key of the payload object is one of `allowed`; kKeyNotAllowed otherwise.
core::Status check_allowed_keys(const core::json::Value& payload, std::initializer_list<std::string_view> allowed);

}  // namespace norvash
