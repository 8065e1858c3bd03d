// The PROPFIND answer of a write-access probe: every input is a result or unreadable, never a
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
  return 0;
}
