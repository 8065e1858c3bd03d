#pragma once
// The stored record of one analysis the knowledge service was asked to make, with its mail-kind
// sub-job: the vault member `norvash_jobs` and the profile snapshot hold a list of them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norvash {

// The sorting of a mail into human or process mail.
struct Classification {
  bool submitted = false;       // stored true before the first exchange for it is made
  std::string idempotency_key;  // "tavolind-kind-" and a UUID
  std::optional<core::json::Value> pending_payload;  // the body still to send
  std::optional<core::json::Value> analysis;         // the last accepted answer, whole
  std::optional<std::string> error;                  // the sentence of the last failed step
  friend bool operator==(const Classification&, const Classification&) = default;
};

struct Job {
  std::optional<Classification> mail_kind;
  bool automatic = false;               // once any start of it was automatic
  std::vector<std::string> source_refs;  // each once, in the order of first appearance
  std::string fingerprint;              // identity; the page's jobKey
  std::string idempotency_key;          // "tavolind-" and a UUID
  std::string account_id;               // mailbox key
  std::string message_id;               // the mail's stable id
  std::string title;
  std::vector<std::string> category_ids;
  std::optional<core::json::Value> analysis;  // the last accepted answer, whole
  bool exclude_from_knowledge = false;
  friend bool operator==(const Job&, const Job&) = default;
};

// The text of the member `status` of an analysis answer; empty when there is none or it is no
// text.
std::string_view analysis_status(const std::optional<core::json::Value>& analysis);

// The mail's key: the account id, a colon and the message id.
std::string mail_key(const Job& job);

// The sub-job still has work to do: it exists, has no error, and has a request still to send or
// an answer that is queued or running.
bool kind_open(const Job& job);

// Reading, from the vault's text and from the profile's values alike: keys outside the record are
// skipped, a repeated key, a missing required key or a value of another type fails; `mailKind`,
// `analysis` and the sub-job's optional members read null as absent. Errors are English.
core::Result<Job> read_job(const core::json::Node& node);
core::Result<std::vector<Job>> read_jobs(const core::json::Node& node);
core::Result<std::vector<Job>> read_jobs(const core::json::Value& value);

// Text form, members in declaration order: `mailKind` only when present, an absent `analysis`
// as null, the sub-job's five members always (absent ones as null).
void write_job(core::json::Writer& out, const Job& job);
void write_jobs(core::json::Writer& out, const std::vector<Job>& jobs);
// Value form (profile snapshot): the same members, keys ascending.
core::json::Value job_to_value(const Job& job);
core::json::Value jobs_to_value(const std::vector<Job>& jobs);

}  // namespace norvash
