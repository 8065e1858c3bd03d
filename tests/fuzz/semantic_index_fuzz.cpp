// The index plaintext reader on any text. Besides crashes and leaks it checks what the index
// file relies on: the readings for one account or for counting refuse exactly what the full
// one refuses and keep the full one's documents, a reading in pieces reads the same, and whatever reads is written in a text that
// reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "assistant/semantic_text.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto full = semantic_text::read(text);
  for (bool vectors : {true, false}) {
    auto one = semantic_text::read(text, semantic_text::Reading{"a", vectors});
    check(one.has_value() == full.has_value());
    if (!one) continue;
    one->for_each([&](const semantic::EntryView& entry) {
      auto same = full->find(entry.key);
      check(same && same->document == entry.document && entry.document.account_id == "a");
      check(vectors ? std::equal(same->vector.begin(), same->vector.end(), entry.vector.begin(), entry.vector.end())
                    : entry.vector.empty());
    });
  }
  // The same text in small pieces through a small window reads the same (the load reads so).
  std::size_t at = 0;
  auto pieces = semantic_text::read_pieces(
      [&](char* out, std::size_t max) -> std::optional<std::size_t> {
        const std::size_t n = std::min({max, text.size() - at, std::size_t{1} + at % 13});
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      {}, 32);
  check(pieces.has_value() == full.has_value() && (!full || *pieces == *full));
  if (!full) return 0;
  auto written = semantic_text::write(*full);
  check(written.has_value());
  auto again = semantic_text::read(written->view());
  check(again.has_value() && *again == *full);
  return 0;
}
