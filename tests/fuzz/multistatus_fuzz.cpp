// The CalDAV multistatus reader and the parse of each calendar object it finds, as a source
// read does it: every malformed answer is one of the reader's sentences or the parser's, never
// a crash, and every resource it collects carries an href, an entity tag and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar/calendar_remote.hpp"
#include "calendar/ics_import.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resources = calendar_remote::read_multistatus(text);
  if (!resources) {
    const std::string& e = resources.error();
    check(e == calendar_remote::kBadAnswer || e == calendar_remote::kBadText || e == calendar_remote::kDoctype ||
          e == "CalDAV-Antwort ohne Ressource oder ETag." || e == "Zu viele Kalenderressourcen.");
    return 0;
  }
  for (const auto& resource : *resources) {
    check(!resource.href.empty() && !resource.etag.empty() && !resource.data.empty());
    auto events = calendar_engine::parse_ics(resource.data, "Europe/Berlin");
    if (!events) {
      check(!events.error().empty() && events.error().back() == '.');
      continue;
    }
    (void)events->get().dump();
  }
  return 0;
}
