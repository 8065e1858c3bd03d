// The piece cutter on any bytes: the first byte's value splits subject from body. Every text is
// well-formed UTF-8 (no half of a surrogate pair), within the embedding client's 4,000 UTF-16
// units, and the pieces cover the body's characters up to 80,000 in order, each text being the
// prefix and exactly its characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/semantic_pieces.hpp"
#include "core/text.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The characters as the cutter must see them: malformed bytes are U+FFFD.
std::vector<std::string> characters(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    const std::size_t at = pos;
    auto c = core::next_code_point(text, pos);
    if (!c) pos = at + 1;
    std::string one;
    core::append_utf8(one, c ? *c : U'\uFFFD');
    out.push_back(one);
  }
  return out;
}

std::size_t units(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::next_code_point(text, pos);
    check(c.has_value());
    n += *c > 0xFFFF ? 2 : 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.empty() ? 0 : std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  const std::string_view subject = input.empty() ? input : input.substr(1, split);
  const std::string_view body = input.empty() ? input : input.substr(1 + split);

  const auto pieces = semantic_service::pieces(subject, body);
  std::string prefix = "Betreff: ";
  for (const std::string& c : characters(subject, semantic_service::kMaxSubjectChars)) prefix += c;
  prefix += "\n";
  const std::vector<std::string> chars = characters(body, semantic_service::kMaxBodyChars);

  check(!pieces.empty());
  for (const auto& piece : pieces) {
    check(core::is_valid_utf8(piece.text));
    check(units(piece.text) <= semantic_service::kMaxPieceUnits);
  }
  if (chars.empty()) {
    check(pieces.size() == 1 && pieces[0].text == prefix);
    return 0;
  }
  check(pieces.front().first == 0);
  check(pieces.back().last == chars.size() - 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    check(piece.first <= piece.last && piece.last < chars.size());
    if (i > 0) check(piece.first > pieces[i - 1].first && piece.first <= pieces[i - 1].last + 1);
    std::string expected = prefix;
    for (std::size_t k = piece.first; k <= piece.last; ++k) expected += chars[k];
    check(piece.text == expected);
  }
  return 0;
}
