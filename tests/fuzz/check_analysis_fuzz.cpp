// Any JSON as the service's answer for one fixed job, and as the payload of each follow-up on a
// job that stores it. Besides crashes and leaks it checks that a refusal is always the one
// sentence, that an accepted answer names the job, and that a follow-up goes to the stored
// analysis's own path or answers one of its sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/norvash.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

norvash::Job fixed_job() {
  norvash::Job job;
  job.fingerprint = std::string(64, 'f');
  job.idempotency_key = "tavolind-00000000-0000-4000-8000-000000000000";
  job.account_id = "mailbox-" + std::string(64, 'a');
  job.message_id = std::string(64, 'b');
  job.title = "t";
  job.category_ids = {"rechnung", "anfrage"};
  return job;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const core::json::Value answer(value);
  static const norvash::Job job = fixed_job();

  const core::Status checked = norvash::check_analysis(answer, job);
  if (!checked) {
    check(checked.error() == norvash::kUnexpectedContent);
  } else {
    check(value.at("accountId") == job.account_id && value.at("messageId") == job.message_id);
    check(norvash::is_analysis_id(value.at("analysisId").get<std::string>()));
    // The same answer again is for the same analysis.
    norvash::Job stored = job;
    stored.analysis = answer;
    check(norvash::check_analysis(answer, stored).has_value());
  }

  static const std::set<std::string_view> sentences = {
      norvash::kNotConfirmed, norvash::kBadAnalysisId, norvash::kBadAction, norvash::kUnknownAction,
      norvash::kKeyNotAllowed, norvash::kRetryNeedsFailure, norvash::kStillRunning, norvash::kFeedbackNeeds,
      norvash::kForeignCategory, norvash::kDraftNotText, norvash::kExcludedForGood, norvash::kKnowledgeNeeds,
      norvash::kBadVersion};
  norvash::Job stored = job;
  stored.analysis = core::json::Value(nlohmann::json{{"analysisId", "ma_" + std::string(32, 'c')},
                                                     {"status", value.is_object() && value.contains("status") &&
                                                                        value["status"].is_string()
                                                                    ? value["status"]
                                                                    : nlohmann::json("completed")}});
  for (const char* operation : {"poll", "retry", "delete", "feedback", "knowledge", "other"}) {
    auto request = norvash::analysis_action(operation, stored, answer);
    if (!request) {
      check(sentences.contains(request.error()));
      continue;
    }
    check(request->path.starts_with("/api/mail/analyses/ma_" + std::string(32, 'c')));
    check((request->method == "POST") == request->body.has_value());
  }
  return 0;
}
