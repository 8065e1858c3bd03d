// The knowledge settings reader on any text, and on the value nlohmann makes of it. Besides
// crashes and leaks it checks what the vault relies on: whatever reads is written in a form that
// reads back as the same record, by both readers, and the check and the view never fail on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/norvash_config.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip(const norvash::Config& config) {
  core::json::Writer out;
  norvash::write_config(out, config);
  auto again = norvash::read_config_text(out.take_string());
  check(again.has_value() && *again == config);
  auto from_value = norvash::read_config(norvash::config_to_value(config));
  check(from_value.has_value() && *from_value == config);
  check(!config.knowledge_allowed);
  (void)config.validate();
  const nlohmann::json view = config.public_view().get();
  check(view.at("configured") == true && !view.contains("apiKey"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = norvash::read_config_text(text);
  if (config) round_trip(*config);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    auto from_value = norvash::read_config(core::json::Value(value));
    if (from_value) round_trip(*from_value);
  }
  return 0;
}
