// The PROPFIND answers of a write-access probe and of a new connection's resource-type check:
// every input is a result, unreadable or one of the multistatus reader's sentences, never a
// crash, and reading it twice gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/calendar_remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = calendar_remote::read_probe_answer(text);
  const auto second = calendar_remote::read_probe_answer(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && (first->writable != second->writable || first->primary != second->primary)) std::abort();

  const auto kind = calendar_remote::is_calendar_collection(text);
  if (kind != calendar_remote::is_calendar_collection(text)) std::abort();
  if (!kind && kind.error() != calendar_remote::kBadAnswer && kind.error() != calendar_remote::kBadText &&
      kind.error() != calendar_remote::kDoctype)
    std::abort();
  return 0;
}
