// The analysis request of one mail, and the check of the service's answers and the follow-up
// requests on a stored analysis. Pure: nothing here sends, stores or locks.
#include "knowledge/norvash.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace norvash {

namespace {

using core::json::Value;
using nlohmann::json;

// The 3 bytes of the prefix and 32 digits.
constexpr std::size_t kAnalysisIdBytes = 35;
constexpr std::string_view kAnalysisIdPrefix = "ma_";

// Plain range comparisons, independent of the locale; a byte of a multi-byte character is simply
// no digit.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for empty text as well, so both callers check the length first.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

using core::json::member;

// Takes the pointer from member as it is: a missing field is null and gives false. The comparison
// is exact, case included.
bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A missing field and an explicit null mean the same to the checks that use this.
bool absent(const json* value) { return !value || value->is_null(); }

bool among(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& item : list)
    if (item == text) return true;
  return false;
}

// The stored analysis's id, when it has the analysis id form.
std::optional<std::string> stored_id(const Job& job) {
  if (!job.analysis) return std::nullopt;
  const json* id = member(job.analysis->get(), "analysisId");
  // Checked again although check_analysis demands the same form, because the id becomes part of a
  // request path.
  if (!id || !id->is_string() || !is_analysis_id(id->get_ref<const std::string&>())) return std::nullopt;
  return id->get<std::string>();
}

// The promised shape of a completed result. One field that does not fit refuses the whole answer,
// so nothing of it is stored.
bool result_fits(const json* result, const Job& job) {
  if (!result || !result->is_object()) return false;
  // No category is a valid outcome; a named one must be among the categories kept with the job,
  // not those in the present settings.
  const json* category = member(*result, "categoryId");
  if (!absent(category) && !(category->is_string() && among(job.category_ids, category->get<std::string>())))
    return false;
  const json* review = member(*result, "needsReview");
  // The value must be true, not just a boolean: a result that claims to need no review is refused.
  if (!review || !review->is_boolean() || !review->get<bool>()) return false;
  const json* summary = member(*result, "summary");
  // An empty summary passes; a missing or null one does not.
  if (!summary || !summary->is_string()) return false;
  const json* draft = member(*result, "replyDraft");
  if (!absent(draft) && !draft->is_string()) return false;
  const json* priority = member(*result, "priority");
  if (!is_text(priority, "normal") && !is_text(priority, "high") && !is_text(priority, "low")) return false;
  const json* action = member(*result, "actionRequired");
  return action && action->is_boolean();
}

// The mail limits count characters, not bytes: "ü" is one here but two bytes in UTF-8.
std::size_t characters(std::string_view text) { return core::count_code_points(text); }

}  // namespace

core::Result<Value> analysis_request(const Config& settings, std::string_view account_id, const MailInput& input) {
  return core::sentence_only(analysis_request_with_kind(settings, account_id, input));
}

// The first broken rule decides the sentence. A settings error keeps the kind validate gave it,
// while the mail's own rules give `refused`.
core::Failing<Value> analysis_request_with_kind(const Config& settings, std::string_view account_id,
                                                const MailInput& input) {
  // The mail's own limits refuse it however often it is asked for; the settings may change.
  if (auto valid = settings.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // The length is in bytes, which equals the digits once is_hex has passed; upper and lower case
  // are both accepted.
  if (input.stable_id.size() != kStableIdDigits || !is_hex(input.stable_id))
    return core::fail(core::Kind::refused, kNoStableId);
  const std::size_t text_chars = characters(input.text);
  // White space counts towards the limit, but a text of nothing else is refused as empty, with the
  // same sentence.
  if (text_chars > kMaxTextChars || core::trim_white_space(input.text).empty())
    return core::fail(core::Kind::refused, kTextLimit);
  if (input.thread.size() > kMaxThreadMessages) return core::fail(core::Kind::refused, kThreadLimit);
  // The mail's text and the thread share one total. 80,000 characters with two messages of 20,000
  // make exactly 120,000 and pass; one more character in a third message is refused, though each
  // part keeps its own limit.
  std::size_t total = text_chars;
  for (const ThreadMessage& message : input.thread) {
    const std::size_t chars = characters(message.text);
    if (chars > kMaxThreadTextChars) return core::fail(core::Kind::refused, kThreadLimit);
    total += chars;
  }
  if (total > kMaxConversationChars) return core::fail(core::Kind::refused, kThreadLimit);

  // The order of these assignments does not matter: nlohmann::json keeps object keys sorted, which
  // gives the ascending keys. Optional values that are not set are left out, not sent as null.
  json body = json::object();
  body["accountId"] = std::string(account_id);
  body["messageId"] = input.stable_id;
  body["subject"] = input.subject;
  body["from"] = input.from;
  body["to"] = input.to;
  body["receivedAt"] = input.received_at;
  body["text"] = input.text;
  body["categories"] = std::move(categories_to_value(settings.categories).get());
  if (settings.fallback_category_id) body["fallbackCategoryId"] = *settings.fallback_category_id;
  body["language"] = "de";
  body["replyStyle"] = settings.reply_style;
  body["useKnowledge"] = settings.use_knowledge;
  // Taken from the mail's input alone; settings.knowledge_allowed has no part in this body.
  body["excludeFromKnowledge"] = input.exclude_from_knowledge;
  if (!input.thread.empty()) {
    json thread = json::array();
    for (const ThreadMessage& message : input.thread) {
      json m = {{"from", message.from}, {"text", message.text}};
      if (message.sent_at) m["sentAt"] = *message.sent_at;
      thread.push_back(std::move(m));
    }
    body["thread"] = std::move(thread);
  }
  if (!settings.model.empty()) body["model"] = settings.model;

  Value request(std::move(body));
  // Only the check counts, the text is dropped. It is needed besides the character limits: 100,000
  // characters of three bytes each keep the conversation limit but make 300,000 bytes, more than
  // the 262,144 allowed.
  if (auto text = check_size_with_kind(request); !text) return std::unexpected(std::move(text.error()));
  return request;
}

// The length is compared first, so the rest after the prefix is exactly 32 characters. No "/" or
// "?" can get through, which matters because analysis_action appends the id to a path.
bool is_analysis_id(std::string_view id) {
  return id.size() == kAnalysisIdBytes && id.starts_with(kAnalysisIdPrefix) &&
         is_hex(id.substr(kAnalysisIdPrefix.size()));
}

// Ties an answer to its job before a caller stores it: the account and message must be the job's
// own, and every deviation gives the same sentence.
core::Status check_analysis(const Value& given, const Job& job) {
  const json& answer = given.get();
  const auto refuse = [] { return core::Status(core::fail(kUnexpectedContent)); };
  const json* id = member(answer, "analysisId");
  if (!id || !id->is_string() || !is_analysis_id(id->get_ref<const std::string&>())) return refuse();
  if (!is_text(member(answer, "apiVersion"), "1")) return refuse();
  if (!is_text(member(answer, "accountId"), job.account_id)) return refuse();
  if (!is_text(member(answer, "messageId"), job.message_id)) return refuse();
  // The first answer may bring any well-formed id. Once an analysis is stored, later answers must
  // repeat its id exactly; even a different case of the hex digits is refused.
  if (job.analysis) {
    const auto stored = stored_id(job);
    if (!stored || *stored != id->get_ref<const std::string&>()) return refuse();
  }
  const json* status = member(answer, "status");
  if (!status || !status->is_string()) return refuse();
  const std::string& s = status->get_ref<const std::string&>();
  // Without a completed analysis there must be no result; missing and null are both fine. A status
  // other than these four falls through to the refusal.
  if (s == "queued" || s == "running" || s == "failed") {
    if (!absent(member(answer, "result"))) return refuse();
    return core::ok();
  }
  if (s == "completed" && result_fits(member(answer, "result"), job)) return core::ok();
  return refuse();
}

// An empty list allows no key at all. A payload that is no object passes here, so the caller has
// to judge that itself, as analysis_action does beforehand.
core::Status check_allowed_keys(const Value& payload, std::initializer_list<std::string_view> allowed) {
  if (!payload->is_object()) return core::ok();
  for (const auto& [key, value] : payload->items()) {
    bool listed = false;
    for (std::string_view name : allowed) listed = listed || key == name;
    if (!listed) return core::fail(kKeyNotAllowed);
  }
  return core::ok();
}

// The common rules come first: a stored analysis, a well-formed id, an object as payload. Only
// then does the operation count, so an unknown one on a job without an analysis gives
// kNotConfirmed.
core::Result<FollowUp> analysis_action(std::string_view operation, const Job& job, const Value& payload) {
  if (!job.analysis) return core::fail(kNotConfirmed);
  const auto id = stored_id(job);
  if (!id) return core::fail(kBadAnalysisId);
  const std::string path = std::string(kAnalysesPath) + *id;
  if (!payload->is_object()) return core::fail(kBadAction);
  const std::string_view status = analysis_status(job.analysis);

  if (operation == "poll") {
    if (auto allowed = check_allowed_keys(payload, {}); !allowed) return std::unexpected(std::move(allowed.error()));
    return FollowUp{"GET", path, std::nullopt};
  }
  if (operation == "retry") {
    if (auto allowed = check_allowed_keys(payload, {}); !allowed) return std::unexpected(std::move(allowed.error()));
    if (status != "failed") return core::fail(kRetryNeedsFailure);
    // Sent with an empty JSON object as its body, unlike poll and delete, which have none.
    return FollowUp{"POST", path + "/retry", Value(json::object())};
  }
  if (operation == "delete") {
    if (!payload->empty()) return core::fail(kKeyNotAllowed);
    // Only "running" blocks the deletion; a queued, failed or completed analysis may go.
    if (status == "running") return core::fail(kStillRunning);
    return FollowUp{"DELETE", path, std::nullopt};
  }
  if (operation == "feedback") {
    if (auto allowed = check_allowed_keys(payload, {"categoryId", "replyDraft"}); !allowed)
      return std::unexpected(std::move(allowed.error()));
    // An empty payload corrects nothing and is refused with the same sentence as an unfinished
    // analysis.
    if (status != "completed" || payload->empty()) return core::fail(kFeedbackNeeds);
    // A null category is accepted and sent on as null, whereas a null replyDraft is refused below
    // because it is not text.
    if (const json* category = member(payload.get(), "categoryId");
        category && !category->is_null() && !(category->is_string() && among(job.category_ids, category->get<std::string>())))
      return core::fail(kForeignCategory);
    if (const json* draft = member(payload.get(), "replyDraft"); draft && !draft->is_string())
      return core::fail(kDraftNotText);
    return FollowUp{"POST", path + "/feedback", payload};
  }
  if (operation == "knowledge") {
    // Checked before the payload, so an excluded mail gets this sentence whatever else is wrong
    // with the request.
    if (job.exclude_from_knowledge) return core::fail(kExcludedForGood);
    if (auto allowed = check_allowed_keys(payload, {"mode", "expectedVersion"}); !allowed)
      return std::unexpected(std::move(allowed.error()));
    const json* mode = member(payload.get(), "mode");
    // A missing mode is a null pointer, which is_text answers with false.
    if (status != "completed" || !(is_text(mode, "summary") || is_text(mode, "full"))) return core::fail(kKnowledgeNeeds);
    // The version may be left out, but if the key is there it needs text other than white space;
    // null, a number or "  " gives kBadVersion.
    if (const json* version = member(payload.get(), "expectedVersion");
        version && (!version->is_string() || core::trim_white_space(version->get_ref<const std::string&>()).empty()))
      return core::fail(kBadVersion);
    return FollowUp{"POST", path + "/knowledge", payload};
  }
  return core::fail(kUnknownAction);
}

}  // namespace norvash
