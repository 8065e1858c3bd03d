// Built with -ffp-contract=off: a product and the sum it joins are rounded separately, as the
// scores' definition requires.
#include "assistant/semantic.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <new>
#include <stdexcept>
#include <utility>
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

// Room for one more element, the capacity doubling as push_back's would.
template <class T>
void room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.size()));
}

std::uint64_t account_hash(std::string_view account_id) { return std::hash<std::string_view>{}(account_id); }

// Vector blocks grow from 64 KiB to 32 MiB; from 2 MiB on they are aligned for huge pages, which
// make the first write to a fresh block much cheaper than one page at a time.
constexpr std::size_t kFirstBlock = std::size_t{1} << 14, kLastBlock = std::size_t{1} << 23;  // floats
constexpr std::size_t kHugePage = std::size_t{1} << 21;                                       // bytes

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

// --- Storage -----------------------------------------------------------------------------

Index::Blocks& Index::Blocks::operator=(Blocks&& other) noexcept {
  if (this != &other) {
    Blocks gone(std::move(*this));
    list = std::move(other.list);
    other.list.clear();
  }
  return *this;
}

Index::Blocks::~Blocks() {
  for (const Block& b : list) {
    if (b.aligned) std::free(b.data);
    else ::operator delete(b.data);
  }
}

float* Index::Blocks::take(std::size_t count) {
  if (!list.empty() && list.back().capacity - list.back().used >= count) {
    Block& b = list.back();
    float* p = b.data + b.used;
    b.used += count;
    return p;
  }
  const std::size_t grown = list.empty() ? kFirstBlock : std::min(list.back().capacity * 2, kLastBlock);
  Block b;
  b.capacity = std::max(count, grown);
  const std::size_t bytes = b.capacity * sizeof(float);
  list.reserve(list.size() + 1);
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    b.data = static_cast<float*>(std::aligned_alloc(kHugePage, rounded));
    if (!b.data) throw std::bad_alloc();
    b.aligned = true;
    b.capacity = rounded / sizeof(float);
#ifdef MADV_HUGEPAGE
    (void)::madvise(b.data, rounded, MADV_HUGEPAGE);  // only advice: without it, plain pages
#endif
  } else {
    b.data = static_cast<float*>(::operator new(bytes));
  }
  b.used = count;
  list.push_back(b);
  return b.data;
}

Index::Index(const Index& other) : space(other.space) {
  other.for_each([&](const EntryView& e) { put(e.key, e.document, e.vector); });
}

Index& Index::operator=(const Index& other) {
  if (this != &other) {
    Index copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const Index& a, const Index& b) {
  if (!(a.space == b.space) || a.keys_.size() != b.keys_.size()) return false;
  for (auto i = a.keys_.begin(), j = b.keys_.begin(); i != a.keys_.end(); ++i, ++j) {
    const EntryView x = a.view(i->second), y = b.view(j->second);
    if (x.key != y.key || !(x.document == y.document) ||
        !std::equal(x.vector.begin(), x.vector.end(), y.vector.begin(), y.vector.end()))
      return false;
  }
  return true;
}

std::optional<Entry> Index::find(std::string_view key) const {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return std::nullopt;
  const EntryView e = view(found->second);
  return Entry{e.document, Vector(e.vector.begin(), e.vector.end())};
}

Entry Index::at(std::string_view key) const {
  auto entry = find(key);
  if (!entry) throw std::out_of_range("semantic::Index::at");
  return std::move(*entry);
}

void Index::put(std::string key, Document document, std::span<const float> vector) {
  auto found = keys_.find(key);
  // The place: the key's own, else a free one (with its vector storage), else a new one. The
  // storage is had before anything changes, so that a failed allocation changes nothing.
  std::uint32_t place;
  if (found != keys_.end()) place = found->second;
  else place = free_.empty() ? static_cast<std::uint32_t>(slots_.size()) : free_.back();
  const bool fresh = place == slots_.size();
  float* values = nullptr;
  const std::size_t capacity = fresh ? 0 : slots_[place].capacity;
  if (vector.size() > capacity) values = blocks_.take(vector.size());
  if (fresh) {
    room_for_one(slots_);
    room_for_one(account_hash_);
  }
  if (found == keys_.end()) {
    found = keys_.emplace(std::move(key), place).first;
    if (fresh) {
      slots_.emplace_back();
      account_hash_.push_back(0);
    } else {
      free_.pop_back();
    }
    slots_[place].key = &found->first;
  }
  Slot& s = slots_[place];
  if (values) {
    s.values = values;
    s.capacity = vector.size();
  }
  std::copy(vector.begin(), vector.end(), s.values);
  s.size = vector.size();
  s.document = std::move(document);
  account_hash_[place] = account_hash(s.document.account_id);
}

bool Index::erase(std::string_view key) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return false;
  const std::uint32_t place = found->second;
  room_for_one(free_);
  Slot& s = slots_[place];
  s.key = nullptr;
  s.document = Document{};
  s.size = 0;
  keys_.erase(found);
  free_.push_back(place);
  return true;
}

std::vector<std::uint32_t> Index::places_of(std::string_view account_id) const {
  const std::uint64_t hash = account_hash(account_id);
  std::vector<std::uint32_t> places;
  for (std::size_t i = 0; i < account_hash_.size(); ++i)
    if (account_hash_[i] == hash && slots_[i].key && slots_[i].document.account_id == account_id)
      places.push_back(static_cast<std::uint32_t>(i));
  return places;
}

void Index::relocate_message(std::string_view account_id, std::string_view message_id, std::string_view folder,
                             std::string_view source_id, std::string_view summary) {
  for (std::uint32_t place : places_of(account_id)) {
    Document& d = slots_[place].document;
    if (d.message_id != message_id) continue;
    d.folder = folder;
    d.source_id = source_id;
    d.summary = summary;
  }
}

// --- The record's operations ----------------------------------------------------------------

core::Status Index::insert(const Space& current, Document document, Vector vector) {
  return core::sentence_only(insert_with_kind(current, std::move(document), std::move(vector)));
}

core::FailingStatus Index::insert_with_kind(const Space& current, Document document, Vector vector) {
  if (!(space == current)) return core::fail(kSpaceChanged);
  if (document.account_id.empty() || document.message_id.empty() || document.content_hash.empty())
    return core::fail(core::Kind::refused, kNoMailKeys);
  std::string key = entry_key(document.account_id, document.message_id, document.chunk);
  if (keys_.size() >= kMaxEntries && !contains(key)) return core::fail(core::Kind::store_full, kIndexFull);
  auto unit = normalize(std::move(vector), space.dimensions);
  if (!unit) return core::fail(std::move(unit.error()));
  put(std::move(key), std::move(document), *unit);
  return {};
}

void Index::remove_message(std::string_view account_id, std::string_view message_id) {
  std::vector<std::string> gone;
  for (std::uint32_t place : places_of(account_id))
    if (slots_[place].document.message_id == message_id) gone.push_back(*slots_[place].key);
  for (const std::string& key : gone) erase(key);
}

std::size_t Index::entry_ids_for_account(std::string_view account_id) const {
  std::unordered_set<std::string_view> messages;
  for (std::uint32_t place : places_of(account_id)) messages.insert(slots_[place].document.message_id);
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

  // The account's entries in place order (for a loaded index, the file's); most share one
  // length, which is scored in one run.
  const std::vector<std::uint32_t> candidates = places_of(account_id);
  std::vector<float> scores(candidates.size());
  {
    std::vector<const float*> rows;
    std::vector<std::size_t> positions;
    rows.reserve(candidates.size());
    positions.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Slot& s = slots_[candidates[i]];
      if (s.size >= q.size()) {
        rows.push_back(s.values);
        positions.push_back(i);
      } else {
        // A shorter stored vector (only from an edited file) is scored over its own length.
        dot_products(std::array<const float*, 1>{s.values}.data(), 1, q.data(), s.size, &scores[i]);
      }
    }
    std::vector<float> full(rows.size());
    dot_products(rows.data(), rows.size(), q.data(), q.size(), full.data());
    for (std::size_t k = 0; k < positions.size(); ++k) scores[positions[k]] = full[k];
  }
  for (float& s : scores) s = clamp_score(s);

  // The order of a stable sort in key order by score (total order, higher first), then message
  // id bytes: with the key as the last criterion it is a strict total order, so the first
  // `take` places of a partial sort are those of the full sort. Enough places are sorted to
  // find the first 20 messages; more only when pieces of one message crowd them out.
  const auto document = [&](std::uint32_t i) -> const Document& { return slots_[candidates[i]].document; };
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::int32_t ka = total_order_key(scores[a]), kb = total_order_key(scores[b]);
    if (ka != kb) return ka > kb;
    const int c = document(a).message_id.compare(document(b).message_id);
    if (c != 0) return c < 0;
    return *slots_[candidates[a]].key < *slots_[candidates[b]].key;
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
      const Document& d = document(order[k]);
      if (messages.insert(d.message_id).second) hits.push_back(Hit{d, scores[order[k]]});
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
  // The text goes to the file as it is written, sealed piece by piece: at the cap it runs to
  // hundreds of megabytes, which are never held beside the index.
  return vault::seal_durable(
      path, password, [&](const vault::PlainSink& sink) { return semantic_text::write_pieces(index, sink); },
      "Speichern fehlgeschlagen.");
}

}  // namespace semantic
