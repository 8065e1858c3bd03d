/*
 * Sorts a mail into "human" or "process" through a second analysis request kept as a sub-job of
 * the mail's analysis job. request_body_with_kind derives that sub-job from the mail's own
 * request, classify_request presents it as an ordinary job, and job_state condenses its stored
 * analysis for display. The first two hash the message id through the same function, so request
 * and job view carry the same id.
 */
#include "knowledge/mail_kind.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "knowledge/norvash.hpp"

namespace mail_kind {

namespace {

using core::json::Value;
using nlohmann::json;

using core::json::member;

// The result points into the held value, so that value must outlive it.
const json* held_member(const std::optional<Value>& value, const char* key) {
  return value ? member(value->get(), key) : nullptr;
}

// The user's correction decides; without one, the service's result. Anything but the two ids
// is no kind.
json chosen_kind(const std::optional<Value>& analysis) {
  const json* decided = nullptr;
  const json* feedback = held_member(analysis, "feedback");
  // The mere presence of the key decides: feedback with a null categoryId yields no kind even when
  // the result says "human".
  if (feedback && feedback->is_object() && feedback->contains("categoryId")) {
    decided = &feedback->at("categoryId");
  } else if (const json* result = held_member(analysis, "result")) {
    decided = member(*result, "categoryId");
  }
  if (decided && decided->is_string() && (*decided == "human" || *decided == "process")) return *decided;
  return nullptr;
}

}  // namespace

// The two ids are repeated in chosen_kind and classify_request; a change here has to be made there
// too.
const std::vector<norvash::Category>& categories() {
  // Never destroyed: the background analysis may still read them while the process ends.
  static const auto* kinds = new std::vector<norvash::Category>{
      {"human", "Menschen-Mails",
       "Persönliche Korrespondenz: Eine Person schreibt individuell an den Empfänger, stellt eine konkrete Frage, "
       "stimmt sich ab oder antwortet im Gespräch. Auch geschäftliche E-Mails und individuell geschriebene "
       "Nachrichten über eine Rechnung sind Menschen-Mails. Eine Signatur oder geschäftlicher Betreff allein macht "
       "daraus keine Prozess-Mail. Bei unklarer Zuordnung keine Kategorie vergeben."},
      {"process", "Prozess-Mails",
       "Automatische oder standardisierte Ablaufnachrichten: Bestell-/Terminbestätigungen, automatisch versandte "
       "Rechnungen, Versandmeldungen, Ticketsystem-Status, Sicherheitscodes, Systemberichte, Newsletter und "
       "Serienwerbung. Entscheidend ist der standardisierte Versandzweck, nicht allein der Absendername oder ein "
       "Rechnungsbezug. Bei unklarer Zuordnung keine Kategorie vergeben."},
  };
  return *kinds;
}

// The same mail id gives the same hash every time, and the prefix keeps it apart from a plain hash
// of that id.
std::string message_id(std::string_view mail_message_id) {
  return core::crypto::sha256_hex(std::string(kMessageIdPrefix) + std::string(mail_message_id));
}

core::Result<norvash::Classification> request_body(std::string_view model, const Value& request) {
  return core::sentence_only(request_body_with_kind(model, request));
}

core::Failing<norvash::Classification> request_body_with_kind(std::string_view model, const Value& request) {
  // Works on a copy, so the mail's own request keeps its message id and categories.
  Value copy = request;
  json& body = copy.get();
  const json* id = member(body, "messageId");
  if (!id || !id->is_string()) return core::fail(kNoMessageId);
  body["messageId"] = message_id(id->get_ref<const std::string&>());
  body["categories"] = std::move(norvash::categories_to_value(categories()).get());
  body["excludeFromKnowledge"] = true;
  body["useKnowledge"] = false;
  body.erase("fallbackCategoryId");
  body.erase("thread");
  if (!model.empty()) body["model"] = std::string(model);
  // Measured after all edits, because categories and model change the length. The serialized text
  // itself is not kept.
  if (auto text = norvash::check_size_with_kind(copy); !text) return std::unexpected(std::move(text.error()));

  auto uuid = core::crypto::uuid_v4();
  if (!uuid) return core::fail(kNoRandom);
  norvash::Classification kind;
  // Each call draws a new key, so a repeat of the same submission has to reuse the stored sub-job
  // instead of building another.
  kind.idempotency_key = std::string(kKeyPrefix) + *uuid;
  kind.pending_payload = std::move(copy);
  return kind;
}

core::Result<norvash::Job> classify_request(const norvash::Job& job) {
  if (!job.mail_kind) return core::fail(kNoSubJob);
  norvash::Job view = job;
  // Only the copy loses its sub-job; the lines below still read it from the original job. Fields
  // not replaced here keep the job's values.
  view.mail_kind.reset();
  view.message_id = message_id(job.message_id);
  view.category_ids = {"human", "process"};
  view.analysis = job.mail_kind->analysis;
  view.idempotency_key = job.mail_kind->idempotency_key;
  view.exclude_from_knowledge = true;
  return view;
}

Value job_state(const norvash::Job& job) {
  if (!job.mail_kind) return Value();
  const norvash::Classification& kind = *job.mail_kind;
  const std::string_view stored_status = norvash::analysis_status(kind.analysis);
  // An error on the sub-job outranks the stored status, so a "completed" analysis with an error
  // shows as "failed". Without any stored status it counts as "queued".
  const std::string status = kind.error ? "failed" : stored_status.empty() ? "queued" : std::string(stored_status);

  json view = json::object();
  view["status"] = status;
  // A correction shows up as the kind only once the status is "completed"; before that the kind is
  // null, though "corrected" below may already be true.
  view["kind"] = !kind.error && status == "completed" ? chosen_kind(kind.analysis) : json();
  const json* result = held_member(kind.analysis, "result");
  const json* reason = result ? member(*result, "categoryReason") : nullptr;
  view["reason"] = reason ? *reason : json();
  if (kind.error) {
    view["error"] = *kind.error;
  } else {
    const json* error = held_member(kind.analysis, "error");
    const json* message = error ? member(*error, "message") : nullptr;
    view["error"] = message ? *message : json();
  }
  const json* feedback = held_member(kind.analysis, "feedback");
  view["corrected"] = feedback && feedback->is_object() && feedback->contains("categoryId");
  return Value(std::move(view));
}

bool job_open(const norvash::Job& job) { return norvash::kind_open(job); }

}  // namespace mail_kind
