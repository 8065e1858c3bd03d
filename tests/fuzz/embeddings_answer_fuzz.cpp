// The embeddings answer reader on any JSON text, for 1 to 16 texts (the first byte picks the
// count). An answer gives exactly one complete vector per text, each finite and not empty, or
// one of the reader's sentences: never a partial result.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assistant/embedding.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto vectors = semantic_service::read_embeddings(core::json::Value(std::move(value)), count);
  if (!vectors) return 0;
  check(vectors->size() == count);
  for (const semantic::Vector& v : *vectors) {
    check(v.size() == semantic_service::kDimensions);
    bool any = false;
    for (float x : v) {
      check(std::isfinite(x));
      any = any || std::fabs(x) > 1e-12f;
    }
    check(any);
  }
  return 0;
}
