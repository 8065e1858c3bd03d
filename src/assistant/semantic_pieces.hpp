#pragma once
// The pieces one mail is embedded in: subject and body cut into overlapping texts the
// embedding service takes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace semantic_service {

inline constexpr std::size_t kMaxSubjectChars = 250;
inline constexpr std::size_t kMaxBodyChars = 80'000;
inline constexpr std::size_t kMaxPieceUnits = 4'000;  // UTF-16 code units, as the embedding client counts
inline constexpr std::size_t kOverlapUnits = 200;

// One piece: the body characters [first, last] it covers (last < first for the prefix alone)
// and the text sent to the embedding service.
struct Piece {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string text;
};

// "Betreff: " + the subject's first 250 characters + "\n" before runs of whole body characters,
// each text at most 4,000 UTF-16 units; consecutive runs overlap by the longest tail of at most
// 200 units. Only the first 80,000 body characters are cut; an empty body gives the prefix
// alone. Malformed bytes count as U+FFFD.
std::vector<Piece> pieces(std::string_view subject, std::string_view body);

}  // namespace semantic_service
