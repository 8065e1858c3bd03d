// The embeddings answer reader on any text, for 1 to 16 texts (the first byte picks the count).
// An answer gives exactly one complete vector per text, each finite and not empty, or one of the
// reader's sentences: never a partial result. Read from its text, it gives what parsing the text
// and reading the value gives, bit for bit.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/embedding.hpp"
#include "core/json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string outcome(const core::Result<std::vector<semantic::Vector>>& r) {
  if (!r) return r.error();
  std::string bits;
  for (const semantic::Vector& v : *r) {
    bits += '[';
    for (float x : v) bits += std::to_string(std::bit_cast<std::uint32_t>(x)) + ',';
  }
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto vectors = semantic_service::read_embeddings(text, count);

  auto node = core::json::parse(text);
  if (!node) {
    check(!vectors && vectors.error() == std::string(semantic_service::kExchangePrefix) + norvash::kNotJson);
    return 0;
  }
  check(outcome(vectors) == outcome(semantic_service::read_embeddings(core::json::to_value(*node), count)));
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
