/*
 * Turns queued mails and failures into JSON and back. Both readers go through record_members,
 * which brings the object form and the array form down to the same list of member nodes, so the
 * string checks after it are written once. Reading stops at the first error and passes it on
 * unchanged. The writers and the value builders produce the object form only.
 */
#include "records/semantic_records.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace semantic_service {

namespace json = core::json;
using json::Node;

namespace {

constexpr std::array<const char*, 4> kTaskKeys = {"email", "folder", "id", "stable_id"};

// The member nodes of a record in declaration order, from its object or its array form.
template <std::size_t N>
core::Result<std::array<const Node*, N>> record_members(const Node& node, std::initializer_list<std::string_view> keys) {
  // The pointers lead into `node`, which has to outlive them. `keys` must name exactly N members,
  // since the loop below fills one slot per key.
  std::array<const Node*, N> out{};
  if (node.is_array()) {
    // With N = 4, ["a","b","c","d"] is read as email a, folder b, id c, stable_id d; three or five
    // values fail.
    if (node.items.size() != N) return core::fail("wrong number of values");
    for (std::size_t i = 0; i < N; ++i) out[i] = &node.items[i];
    return out;
  }
  auto fields = json::Fields::of(node, keys);
  if (!fields) return std::unexpected(fields.error());
  std::size_t i = 0;
  for (std::string_view key : keys) {
    auto member = fields->require(key);
    if (!member) return std::unexpected(member.error());
    out[i++] = *member;
  }
  return out;
}

}  // namespace

core::Result<Task> read_task(const Node& node) {
  auto members = record_members<4>(node, {"email", "folder", "id", "stable_id"});
  if (!members) return std::unexpected(members.error());
  Task task;
  // Same order as the keys above: node i fills target i, so the two lists must change together.
  std::string* targets[] = {&task.email, &task.folder, &task.id, &task.stable_id};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = json::as_string(*(*members)[i]);
    if (!text) return std::unexpected(text.error());
    *targets[i] = std::move(*text);
  }
  return task;
}

core::Result<Failure> read_failure(const Node& node) {
  auto members = record_members<2>(node, {"task", "error"});
  if (!members) return std::unexpected(members.error());
  // The nested task may come in either form, whatever the form of the failure around it.
  auto task = read_task(*(*members)[0]);
  if (!task) return std::unexpected(task.error());
  auto error = json::as_string(*(*members)[1]);
  if (!error) return std::unexpected(error.error());
  return Failure{std::move(*task), std::move(*error)};
}

void write_task(json::Writer& out, const Task& task) {
  const std::string* values[] = {&task.email, &task.folder, &task.id, &task.stable_id};
  out.begin_object();
  for (std::size_t i = 0; i < kTaskKeys.size(); ++i) out.key(kTaskKeys[i]).string(*values[i]);
  out.end_object();
}

void write_failure(json::Writer& out, const Failure& failure) {
  out.begin_object();
  out.key("task");
  write_task(out, failure.task);
  out.key("error").string(failure.error);
  out.end_object();
}

json::Value task_to_value(const Task& task) {
  return json::Value(
      nlohmann::json{{"email", task.email}, {"folder", task.folder}, {"id", task.id}, {"stable_id", task.stable_id}});
}

// get() unwraps the inner value so that it nests as a plain object. The keys come out sorted,
// `error` before `task`, unlike in write_failure.
json::Value failure_to_value(const Failure& failure) {
  return json::Value(nlohmann::json{{"task", task_to_value(failure.task).get()}, {"error", failure.error}});
}

}  // namespace semantic_service
