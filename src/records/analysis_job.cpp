/*
 * Reads and writes the stored analysis jobs and answers small questions about their state. A few
 * helpers cover the kinds of member (required text, optional flag, list of texts, free JSON
 * value), and the readers call them one after another, stopping at the first failure, so no
 * half-filled job is returned. A list in value form is converted to nodes and takes the same path.
 * The text form and the value form are built by separate functions, which have to be changed
 * together with the reader when a member is added.
 */
#include "records/analysis_job.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace norvash {

namespace json = core::json;
using json::Node;
using json::Value;

namespace {

// Carries the error of one result type into a function that returns another, since
// `std::unexpected` converts to a result of either.
template <class T>
std::unexpected<std::string> error_of(const core::Result<T>& r) {
  return std::unexpected(r.error());
}

// Reads a required text. The target is assigned only after both checks, so a failure leaves it as
// it was. A wrong type is reported behind the key, as in "title: ...", while the error of a
// missing key is passed on unchanged.
core::Status text(const json::Fields& fields, std::string_view key, std::string& target) {
  auto n = fields.require(key);
  if (!n) return error_of(n);
  auto value = json::as_string(**n);
  if (!value) return core::fail(std::string(key) + ": " + value.error());
  target = std::move(*value);
  return core::ok();
}

// A missing key is a success and keeps what the target already holds, here the `false` of the
// record's initialisers. A JSON null is not treated as missing; it goes to the type check.
core::Status flag(const json::Fields& fields, std::string_view key, bool& target) {
  const Node* n = fields.find(key);
  if (!n) return core::ok();
  auto value = json::as_bool(*n);
  if (!value) return core::fail(std::string(key) + ": " + value.error());
  target = *value;
  return core::ok();
}

// The key serves only the error sentence. Repeated items are kept, so ["a", "a"] gives two
// entries.
core::Result<std::vector<std::string>> texts(const Node& node, std::string_view key) {
  if (!node.is_array()) return core::fail(std::string(key) + ": not an array");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto value = json::as_string(item);
    if (!value) return core::fail(std::string(key) + ": " + value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// Any JSON value; null and a missing key are absent.
std::optional<Value> any_value(const json::Fields& fields, std::string_view key) {
  const Node* n = fields.find(key);
  if (!n || n->is_null()) return std::nullopt;
  return json::to_value(*n);
}

// `idempotencyKey` is the only required member here. The prefix "mailKind: " marks failures of the
// field scan alone; a bad member is reported under its own key.
core::Result<Classification> read_classification(const Node& node) {
  auto fields = json::Fields::of(node, {"submitted", "idempotencyKey", "pendingPayload", "analysis", "error"});
  if (!fields) return core::fail("mailKind: " + fields.error());
  Classification kind;
  if (auto r = flag(*fields, "submitted", kind.submitted); !r) return std::unexpected(r.error());
  if (auto r = text(*fields, "idempotencyKey", kind.idempotency_key); !r) return std::unexpected(r.error());
  // Both values are kept whole with no check of their shape, which is why `analysis_status` has to
  // cope with an answer that is not an object.
  kind.pending_payload = any_value(*fields, "pendingPayload");
  kind.analysis = any_value(*fields, "analysis");
  // Null has to be sorted out before the text check, because `write_job` writes null when there is
  // no error.
  if (const Node* error = fields->find("error"); error && !error->is_null()) {
    auto sentence = json::as_string(*error);
    if (!sentence) return core::fail("error: " + sentence.error());
    kind.error = std::move(*sentence);
  }
  return kind;
}

void write_optional(json::Writer& out, const std::optional<Value>& value) {
  if (value) out.value(*value);
  else out.null();
}

void write_texts(json::Writer& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const std::string& t : list) out.string(t);
  out.end_array();
}

// A default-constructed `nlohmann::json` is null, which stands for the absent value. A present one
// is copied, so the job keeps its own.
nlohmann::json optional_value(const std::optional<Value>& value) { return value ? value->get() : nlohmann::json(); }

}  // namespace

// The returned view points into the string held by `analysis`, so it is valid only while that
// value lives unchanged. An answer such as {"status": 3} gives the empty view.
std::string_view analysis_status(const std::optional<Value>& analysis) {
  if (!analysis || !analysis->get().is_object()) return {};
  const auto found = analysis->get().find("status");
  if (found == analysis->get().end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// Account "a1" and message "m2" give "a1:m2". A colon inside either part is not escaped, so
// compare the key as a whole and do not split it.
std::string mail_key(const Job& job) { return job.account_id + ":" + job.message_id; }

// The order of the tests sets the precedence: an error closes the sub-job even with a payload
// pending, and a pending payload keeps it open whatever the last status says. Without a payload, a
// missing answer has the empty status and counts as closed. `submitted` plays no part.
bool kind_open(const Job& job) {
  if (!job.mail_kind || job.mail_kind->error) return false;
  if (job.mail_kind->pending_payload) return true;
  const std::string_view status = analysis_status(job.mail_kind->analysis);
  return status == "queued" || status == "running";
}

core::Result<Job> read_job(const Node& node) {
  // A key that is not in this list is skipped as foreign to the record, so a new member has to be
  // named here as well as read below.
  auto fields = json::Fields::of(node, {"mailKind", "automatic", "sourceRefs", "fingerprint", "idempotencyKey",
                                        "accountId", "messageId", "title", "categoryIds", "analysis",
                                        "excludeFromKnowledge"});
  if (!fields) return error_of(fields);
  Job job;
  if (const Node* kind = fields->find("mailKind"); kind && !kind->is_null()) {
    auto read = read_classification(*kind);
    if (!read) return error_of(read);
    job.mail_kind = std::move(*read);
  }
  if (auto r = flag(*fields, "automatic", job.automatic); !r) return std::unexpected(r.error());
  // May be missing, which leaves the list empty, but a null fails because it is not an array.
  if (const Node* refs = fields->find("sourceRefs")) {
    auto read = texts(*refs, "sourceRefs");
    if (!read) return error_of(read);
    job.source_refs = std::move(*read);
  }
  // Pairs each required key with its place in the local `job`. The array order decides which error
  // is reported: with `fingerprint` and `title` both missing, it is the one for `fingerprint`.
  const std::pair<std::string_view, std::string*> required[] = {{"fingerprint", &job.fingerprint},
                                                                {"idempotencyKey", &job.idempotency_key},
                                                                {"accountId", &job.account_id},
                                                                {"messageId", &job.message_id},
                                                                {"title", &job.title}};
  for (const auto& [key, target] : required)
    if (auto r = text(*fields, key, *target); !r) return std::unexpected(r.error());
  // Unlike `sourceRefs`, this list has to be present, though it may be empty.
  auto categories = fields->require("categoryIds");
  if (!categories) return error_of(categories);
  auto ids = texts(**categories, "categoryIds");
  if (!ids) return error_of(ids);
  job.category_ids = std::move(*ids);
  job.analysis = any_value(*fields, "analysis");
  if (auto r = flag(*fields, "excludeFromKnowledge", job.exclude_from_knowledge); !r)
    return std::unexpected(r.error());
  return job;
}

// One unreadable job fails the whole list, and the jobs read before it are dropped. An empty array
// is a valid, empty list.
core::Result<std::vector<Job>> read_jobs(const Node& node) {
  if (!node.is_array()) return core::fail("not an array");
  std::vector<Job> jobs;
  jobs.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto job = read_job(item);
    if (!job) return error_of(job);
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

core::Result<std::vector<Job>> read_jobs(const Value& value) { return read_jobs(json::from_value(value.get())); }

void write_job(json::Writer& out, const Job& job) {
  out.begin_object();
  // An absent sub-job leaves its key out, while an absent `analysis` is written as null;
  // `read_job` takes both as absent.
  if (job.mail_kind) {
    const Classification& kind = *job.mail_kind;
    out.key("mailKind").begin_object();
    out.key("submitted").boolean(kind.submitted);
    out.key("idempotencyKey").string(kind.idempotency_key);
    out.key("pendingPayload");
    write_optional(out, kind.pending_payload);
    out.key("analysis");
    write_optional(out, kind.analysis);
    out.key("error");
    if (kind.error) out.string(*kind.error);
    else out.null();
    out.end_object();
  }
  out.key("automatic").boolean(job.automatic);
  out.key("sourceRefs");
  write_texts(out, job.source_refs);
  out.key("fingerprint").string(job.fingerprint);
  out.key("idempotencyKey").string(job.idempotency_key);
  out.key("accountId").string(job.account_id);
  out.key("messageId").string(job.message_id);
  out.key("title").string(job.title);
  out.key("categoryIds");
  write_texts(out, job.category_ids);
  out.key("analysis");
  write_optional(out, job.analysis);
  out.key("excludeFromKnowledge").boolean(job.exclude_from_knowledge);
  out.end_object();
}

void write_jobs(json::Writer& out, const std::vector<Job>& jobs) {
  out.begin_array();
  for (const Job& job : jobs) write_job(out, job);
  out.end_array();
}

// The assignment order does not matter for the result: the default object type of `nlohmann::json`
// is a sorted map, so the keys come out ascending.
Value job_to_value(const Job& job) {
  nlohmann::json v = nlohmann::json::object();
  if (job.mail_kind) {
    const Classification& kind = *job.mail_kind;
    // The library makes an object of this list only because each element is a pair that starts
    // with a string; one element of another shape would turn the whole into an array.
    v["mailKind"] = {{"submitted", kind.submitted},
                     {"idempotencyKey", kind.idempotency_key},
                     {"pendingPayload", optional_value(kind.pending_payload)},
                     {"analysis", optional_value(kind.analysis)},
                     {"error", kind.error ? nlohmann::json(*kind.error) : nlohmann::json()}};
  }
  v["automatic"] = job.automatic;
  v["sourceRefs"] = job.source_refs;
  v["fingerprint"] = job.fingerprint;
  v["idempotencyKey"] = job.idempotency_key;
  v["accountId"] = job.account_id;
  v["messageId"] = job.message_id;
  v["title"] = job.title;
  v["categoryIds"] = job.category_ids;
  v["analysis"] = optional_value(job.analysis);
  v["excludeFromKnowledge"] = job.exclude_from_knowledge;
  return Value(std::move(v));
}

Value jobs_to_value(const std::vector<Job>& jobs) {
  nlohmann::json list = nlohmann::json::array();
  // The temporary lives until the end of this statement, so its content can be moved into the list
  // instead of copied.
  for (const Job& job : jobs) list.push_back(std::move(job_to_value(job).get()));
  return Value(std::move(list));
}

}  // namespace norvash
