// Built with -ffp-contract=off: a product and the sum it joins are rounded separately, as the
// scores' definition requires.
#include "assistant/semantic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include "assistant/semantic_text.hpp"
#include "core/text.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace semantic {

namespace {

// The total order of 32-bit floats as a signed integer key.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float clamp_score(float score) {
  if (score < -1.0f) return -1.0f;
  if (score > 1.0f) return 1.0f;
  return score;
}

// Four 32-bit floats, one per row: lane l holds row l's running sum. GCC and clang lower the
// plain operators to SIMD instructions (SSE on x86-64, NEON on ARM), each lane rounded alone.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes splat(float x) { return Lanes{x, x, x, x}; }

// Scores 4 * G rows at once. Four values of four rows are turned so that each vector holds one
// index of all four rows; the sums then advance one index at a time, in index order, each lane
// with its own row's product, as the plain loop does. G independent sums hide the latency.
template <std::size_t G>
void score_block(const float* const* rows, const float* query, std::size_t n, float* out) {
  Lanes sum[G] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes q0 = splat(query[i]), q1 = splat(query[i + 1]), q2 = splat(query[i + 2]), q3 = splat(query[i + 3]);
    for (std::size_t g = 0; g < G; ++g) {
      const float* const* r = rows + 4 * g;
      const Lanes a = load(r[0] + i), b = load(r[1] + i), c = load(r[2] + i), d = load(r[3] + i);
      const Lanes ab_low = __builtin_shufflevector(a, b, 0, 4, 1, 5);
      const Lanes ab_high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
      const Lanes cd_low = __builtin_shufflevector(c, d, 0, 4, 1, 5);
      const Lanes cd_high = __builtin_shufflevector(c, d, 2, 6, 3, 7);
      Lanes s = sum[g];
      s = s + __builtin_shufflevector(ab_low, cd_low, 0, 1, 4, 5) * q0;
      s = s + __builtin_shufflevector(ab_low, cd_low, 2, 3, 6, 7) * q1;
      s = s + __builtin_shufflevector(ab_high, cd_high, 0, 1, 4, 5) * q2;
      s = s + __builtin_shufflevector(ab_high, cd_high, 2, 3, 6, 7) * q3;
      sum[g] = s;
    }
  }
  // The last n % 4 values, one row at a time, continuing each row's sum.
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t l = 0; l < 4; ++l) {
      const float* row = rows[4 * g + l];
      float s = sum[g][l];
      for (std::size_t k = i; k < n; ++k) {
        const float product = row[k] * query[k];
        s = s + product;
      }
      out[4 * g + l] = s;
    }
}

}  // namespace

std::string entry_key(std::string_view account_id, std::string_view message_id, std::uint64_t chunk) {
  std::string key;
  key.reserve(account_id.size() + message_id.size() + 32);
  key.push_back('[');
  semantic_text::append_string(key, account_id);
  key.push_back(',');
  semantic_text::append_string(key, message_id);
  key.push_back(',');
  key.append(std::to_string(chunk));
  key.push_back(']');
  return key;
}

core::Result<Vector> normalize(Vector vector, std::uint64_t dimensions) {
  if (vector.size() != dimensions) return core::fail(kBadVector);
  double sum = 0;
  for (float x : vector) {
    if (!std::isfinite(x)) return core::fail(kBadVector);
    const double wide = x;
    sum += wide * wide;
  }
  const double norm = std::sqrt(sum);
  if (vector.empty() || !(norm > 1e-12) || !std::isfinite(norm)) return core::fail(kBadLength);
  for (float& x : vector) x = static_cast<float>(static_cast<double>(x) / norm);
  return vector;
}

core::Status Index::insert(const Space& current, Document document, Vector vector) {
  if (!(space == current)) return core::fail(kSpaceChanged);
  if (document.account_id.empty() || document.message_id.empty() || document.content_hash.empty())
    return core::fail(kNoMailKeys);
  std::string key = entry_key(document.account_id, document.message_id, document.chunk);
  if (entries.size() >= kMaxEntries && !entries.contains(key)) return core::fail(kIndexFull);
  auto unit = normalize(std::move(vector), space.dimensions);
  if (!unit) return core::fail(std::move(unit.error()));
  entries.insert_or_assign(std::move(key), Entry{std::move(document), std::move(*unit)});
  return core::ok();
}

void Index::remove_message(std::string_view account_id, std::string_view message_id) {
  std::erase_if(entries, [&](const auto& item) {
    return item.second.document.account_id == account_id && item.second.document.message_id == message_id;
  });
}

std::size_t Index::entry_ids_for_account(std::string_view account_id) const {
  std::unordered_set<std::string_view> messages;
  for (const auto& [key, entry] : entries)
    if (entry.document.account_id == account_id) messages.insert(entry.document.message_id);
  return messages.size();
}

void dot_products(const float* const* rows, std::size_t count, const float* query, std::size_t n, float* out) {
  std::size_t r = 0;
  for (; r + 12 <= count; r += 12) score_block<3>(rows + r, query, n, out + r);
  for (; r + 4 <= count; r += 4) score_block<1>(rows + r, query, n, out + r);
  for (; r < count; ++r) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float product = rows[r][i] * query[i];
      sum = sum + product;
    }
    out[r] = sum;
  }
}

core::Result<std::vector<Hit>> Index::search(const Space& current, std::string_view account_id, Vector query) const {
  if (!(space == current)) return core::fail(kSpaceChanged);
  auto unit = normalize(std::move(query), space.dimensions);
  if (!unit) return core::fail(std::move(unit.error()));
  const Vector& q = *unit;

  // The account's entries in key order; most share one length, which is scored in one run.
  std::vector<const Entry*> candidates;
  for (const auto& [key, entry] : entries)
    if (entry.document.account_id == account_id) candidates.push_back(&entry);
  std::vector<float> scores(candidates.size());
  {
    std::vector<const float*> rows;
    std::vector<std::size_t> positions;
    rows.reserve(candidates.size());
    positions.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Vector& v = candidates[i]->vector;
      if (v.size() >= q.size()) {
        rows.push_back(v.data());
        positions.push_back(i);
      } else {
        // A shorter stored vector (only from an edited file) is scored over its own length.
        dot_products(std::array<const float*, 1>{v.data()}.data(), 1, q.data(), v.size(), &scores[i]);
      }
    }
    std::vector<float> full(rows.size());
    dot_products(rows.data(), rows.size(), q.data(), q.size(), full.data());
    for (std::size_t k = 0; k < positions.size(); ++k) scores[positions[k]] = full[k];
  }
  for (float& s : scores) s = clamp_score(s);

  // The order of a stable sort by score (total order, higher first), then message id bytes:
  // with the key order as the last criterion it is a strict total order, so the first `take`
  // places of a partial sort are those of the full sort. Enough places are sorted to find the
  // first 20 messages; more only when pieces of one message crowd them out.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::int32_t ka = total_order_key(scores[a]), kb = total_order_key(scores[b]);
    if (ka != kb) return ka > kb;
    const int c = candidates[a]->document.message_id.compare(candidates[b]->document.message_id);
    if (c != 0) return c < 0;
    return a < b;
  };
  std::vector<std::uint32_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<Hit> hits;
  std::unordered_set<std::string_view> messages;
  std::size_t take = std::min(order.size(), 2 * kMaxHits);
  for (std::size_t done = 0;;) {
    std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(done), order.begin() + static_cast<std::ptrdiff_t>(take),
                      order.end(), before);
    for (std::size_t k = done; k < take && hits.size() < kMaxHits; ++k) {
      const Document& document = candidates[order[k]]->document;
      if (messages.insert(document.message_id).second) hits.push_back(Hit{document, scores[order[k]]});
    }
    if (hits.size() == kMaxHits || take == order.size()) break;
    done = take;
    take = std::min(order.size(), take * 4);
  }
  return hits;
}

core::Status save_index(const std::filesystem::path& path, const Index& index, std::string_view password) {
  if (core::count_code_points(password) < vault::kMinPasswordChars)
    return core::fail("Das App-Passwort braucht mindestens 8 Zeichen.");
  auto text = semantic_text::write(index);
  if (!text) return core::fail("Speichern fehlgeschlagen.");
  auto envelope = vault::seal_envelope(text->view(), password);
  if (!envelope) return core::fail(std::move(envelope.error()));
  return vault::write_durable(path, *envelope);
}

}  // namespace semantic
