#pragma once
// Mail kinds: every analysed mail sorted into human or process mail by a second analysis request
// that offers only these two categories and never touches the service's knowledge. The sorting
// lives as a sub-job (norvash::Classification) in the analysis job's `mailKind`.
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "records/analysis_job.hpp"
#include "records/norvash_config.hpp"

namespace mail_kind {

inline constexpr std::string_view kKeyPrefix = "tavolind-kind-";
inline constexpr std::string_view kMessageIdPrefix = "tavolind-mail-kind-v1:";
inline constexpr const char* kNoMessageId = "Mailkennung fehlt.";
inline constexpr const char* kNoSubJob = "Noch keine Einstufung vorhanden.";
inline constexpr const char* kNoPayload = "Mailtext für die Einstufung fehlt.";
inline constexpr const char* kNoRandom = "Eine zufällige Kennung konnte nicht erzeugt werden.";

// "human" (Menschen-Mails) and "process" (Prozess-Mails), in this order, with the descriptions
// the service chooses by.
const std::vector<norvash::Category>& categories();

// The lower-case hexadecimal SHA-256 of "tavolind-mail-kind-v1:" and the mail's message id.
std::string message_id(std::string_view mail_message_id);

// A new sub-job from the mail's analysis request: the body with the kind message id, the two
// categories, excluded from knowledge, without fallback category or thread, with `model` when it
// is not empty; not submitted, under a fresh "tavolind-kind-" key. Fails with kNoMessageId, the
// size sentence of norvash::check_size, or kNoRandom.
core::Result<norvash::Classification> request_body(std::string_view model, const core::json::Value& request);
// request_body with the size check's kind.
core::Failing<norvash::Classification> request_body_with_kind(std::string_view model, const core::json::Value& request);

// The sub-job seen as a job of its own, to build requests and check answers against; never
// stored. kNoSubJob when the job has none.
core::Result<norvash::Job> classify_request(const norvash::Job& job);

// The kind view {status, kind, reason, error, corrected}; null without a sub-job.
core::json::Value job_state(const norvash::Job& job);

// The sub-job still has work to do (norvash::kind_open).
bool job_open(const norvash::Job& job);

}  // namespace mail_kind
