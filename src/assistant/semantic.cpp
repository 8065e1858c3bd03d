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
  // Eight rows at a time, each with its own running sum in index order: the sums are
  // independent, so they fill the pipeline (and the compiler's vector lanes) side by side.
  constexpr std::size_t kLanes = 8;
  std::size_t r = 0;
  for (; r + kLanes <= count; r += kLanes) {
    float sum[kLanes] = {};
    const float* row[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) row[l] = rows[r + l];
    for (std::size_t i = 0; i < n; ++i) {
      const float q = query[i];
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float product = row[l][i] * q;
        sum[l] = sum[l] + product;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[r + l] = sum[l];
  }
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

  // Higher scores first by the total order; ties by message id bytes, then key order.
  std::vector<std::uint32_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0u);
  for (float& s : scores) s = clamp_score(s);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::int32_t ka = total_order_key(scores[a]), kb = total_order_key(scores[b]);
    if (ka != kb) return ka > kb;
    return candidates[a]->document.message_id < candidates[b]->document.message_id;
  });
  std::vector<Hit> hits;
  std::unordered_set<std::string_view> messages;
  for (std::uint32_t i : order) {
    if (hits.size() == kMaxHits) break;
    const Document& document = candidates[i]->document;
    if (!messages.insert(document.message_id).second) continue;
    hits.push_back(Hit{document, scores[i]});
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
