/*
 * Cuts a mail into texts that each repeat the subject line and carry a run of body characters.
 * decode turns both inputs into code points with their UTF-16 cost, pieces fills each text up to
 * the limit by that cost, and encode writes the chosen run back as UTF-8.
 */
#include "assistant/semantic_pieces.hpp"

#include "core/text.hpp"

namespace semantic_service {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Char {
  char32_t code = 0;
  unsigned units = 1;  // UTF-16 code units
};

std::vector<Char> decode(std::string_view text, std::size_t limit) {
  std::vector<Char> out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    const std::size_t at = pos;
    auto c = core::next_code_point(text, pos);
    if (!c) {
      // A failed read uses up exactly one byte, so the loop moves on even through malformed text.
      pos = at + 1;
      c = kReplacement;
    }
    out.push_back(Char{*c, *c > 0xFFFF ? 2u : 1u});
  }
  return out;
}

std::string encode(const std::vector<Char>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) core::append_utf8(out, chars[i].code);
  return out;
}

}  // namespace

std::vector<Piece> pieces(std::string_view subject, std::string_view body) {
  std::string prefix = "Betreff: ";
  std::size_t prefix_units = prefix.size();
  for (const Char& c : decode(subject, kMaxSubjectChars)) {
    core::append_utf8(prefix, c.code);
    prefix_units += c.units;
  }
  prefix.push_back('\n');
  ++prefix_units;
  // Cannot wrap: at worst 9 + 250 * 2 + 1 = 510 units are gone and 3,490 remain, so each piece
  // takes at least one character.
  const std::size_t budget = kMaxPieceUnits - prefix_units;

  const std::vector<Char> chars = decode(body, kMaxBodyChars);
  const std::size_t n = chars.size();
  std::vector<Piece> out;
  if (n == 0) {
    out.push_back(Piece{0, 0, prefix});
    out.back().last = static_cast<std::size_t>(-1);
    return out;
  }
  std::size_t s = 0;
  for (;;) {
    std::size_t e = s;
    std::size_t total = 0;
    while (e < n && total + chars[e].units <= budget) total += chars[e++].units;
    out.push_back(Piece{s, e - 1, prefix + encode(chars, s, e)});
    if (e == n) break;
    // The next piece starts after the longest tail of at most 200 units, and always moves on.
    std::size_t next = s + 1;
    std::size_t sum = 0;
    // With an empty subject and a long body of one-unit characters the budget is 3,990: the first
    // piece ends at 3989, the sum passes 200 at 3789, and the next piece starts at 3790.
    for (std::size_t k = e - 1; k > s + 1; --k) {
      sum += chars[k].units;
      if (sum > kOverlapUnits) {
        next = k + 1;
        break;
      }
    }
    s = next;
  }
  return out;
}

}  // namespace semantic_service
