// The semantic queue's Task and Failure readers on any text. Whatever reads is written in a
// form that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "records/semantic_records.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T, class Read, class Write>
void round_trip(const core::json::Node& node, Read read, Write write) {
  auto record = read(node);
  if (!record) return;
  core::json::Writer out;
  write(out, *record);
  auto parsed = core::json::parse(out.take_string());
  check(parsed.has_value());
  auto again = read(*parsed);
  check(again.has_value() && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = core::json::parse(text);
  if (!node) return 0;
  round_trip<semantic_service::Task>(*node, semantic_service::read_task, semantic_service::write_task);
  round_trip<semantic_service::Failure>(*node, semantic_service::read_failure, semantic_service::write_failure);
  return 0;
}
