#pragma once
// The semantic queue's entries as the vault and the profile hold them: one queued mail and one
// mail that could not be indexed, their strict readers and their written forms.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace semantic_service {

// One queued mail. Its identity is (email, folder, id); stable_id takes no part in it.
struct Task {
  std::string email;      // the account's address exactly as its record holds it
  std::string folder;     // the folder on the mail server
  std::string id;         // UIDVALIDITY:UID in that folder
  std::string stable_id;  // the mail's stable id when the enqueuer knew it, else empty
  friend bool operator==(const Task&, const Task&) = default;

  bool same_mail(const Task& other) const {
    return email == other.email && folder == other.folder && id == other.id;
  }
};

// One mail that failed to be indexed for good, with the sentence of that failure.
struct Failure {
  Task task;
  std::string error;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Objects with every member required (each once, a string; `task` a Task), other members
// skipped; an array of the values in declaration order is accepted in place of an object.
// Errors are the reader's own English text; each caller answers its own sentence.
core::Result<Task> read_task(const core::json::Node& node);
core::Result<Failure> read_failure(const core::json::Node& node);

// Compact objects, members in declaration order, every member always written.
void write_task(core::json::Writer& out, const Task& task);
void write_failure(core::json::Writer& out, const Failure& failure);
// The same members as JSON values (the profile snapshot).
core::json::Value task_to_value(const Task& task);
core::json::Value failure_to_value(const Failure& failure);

}  // namespace semantic_service
