// The index in memory: normalising, the insert's checks and their order, the cap, removing and
// counting, and the search: scores, one hit per message, the order of ties, the 20 hits, and a
// ranking of random vectors against one computed here.
// Built with -ffp-contract=off, like the index: the reference's products are rounded on their own.
#include "assistant/semantic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using semantic::Document;
using semantic::Hit;
using semantic::Index;
using semantic::Space;
using semantic::Vector;

// Three dimensions keep the vectors small enough to work out by hand, such as 3-4-0 with its
// length of 5.
const Space kSpace{"model", "v1", 3};

// Every document has the same mail id "1:1", folder and hash; only account, message and piece
// differ. Tests that count or group messages therefore show that this goes by the message id, as
// the mail id would make them all one.
Document doc(std::string account, std::string message, std::uint64_t chunk = 0) {
  return Document{"", chunk, std::move(account), std::move(message), "hash", "Betreff", "INBOX", "1:1"};
}

std::string sentence(const core::Status& s) { return s ? "(ok)" : s.error(); }
// Comparing bit patterns demands the very same rounding and tells -0 from +0, which == on floats
// does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::vector<std::string> messages_of(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) out.push_back(h.document.message_id);
  return out;
}

// The bound is on the length, not on single values: two values of 1e-12 have a length of about
// 1.41e-12 and pass, three of 1e-13 reach only about 1.7e-13 and fail. An empty vector for zero
// dimensions has the right number of values, so it fails by its length of 0 and not as a bad
// vector.
TEST(SemanticNormalize, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Vector vector;
    std::uint64_t dimensions;
    const char* sentence;  // null: normalised
  } cases[] = {
      {"3-4-0", {3, 4, 0}, 3, nullptr},
      {"already unit", {0, 0, 1}, 3, nullptr},
      {"tiny but above the bound", {1e-12f, 1e-12f, 0}, 3, nullptr},
      {"too short", {1, 0}, 3, semantic::kBadVector},
      {"too long", {1, 0, 0, 0}, 3, semantic::kBadVector},
      {"not a number", {1, nan, 0}, 3, semantic::kBadVector},
      {"infinite", {-inf, 0, 0}, 3, semantic::kBadVector},
      {"zeros", {0, 0, 0}, 3, semantic::kBadLength},
      {"norm at most 1e-12", {1e-13f, 1e-13f, 1e-13f}, 3, semantic::kBadLength},
      {"no dimensions", {}, 0, semantic::kBadLength},
  };
  for (const Case& c : cases) {
    auto out = semantic::normalize(c.vector, c.dimensions);
    if (c.sentence) {
      EXPECT_EQ(out ? std::string("(ok)") : out.error(), c.sentence) << c.what;
      continue;
    }
    ASSERT_TRUE(out) << c.what;
    // The expected values are summed and divided in double and rounded to float once, at the end.
    // Any float step on the way could change the last bit, which the comparison by bits would
    // report.
    double sum = 0;
    for (float x : c.vector) sum += double(x) * double(x);
    const double norm = std::sqrt(sum);
    for (std::size_t i = 0; i < c.vector.size(); ++i)
      EXPECT_EQ(bits((*out)[i]), bits(static_cast<float>(double(c.vector[i]) / norm))) << c.what << " " << i;
  }
  // The largest floats square without overflow in 64 bits.
  const float big = std::numeric_limits<float>::max();
  auto large = semantic::normalize({big, big, 0}, 3);
  ASSERT_TRUE(large);
  EXPECT_FLOAT_EQ((*large)[0], static_cast<float>(1 / std::sqrt(2.0)));
}

TEST(SemanticIndex, EntryKeysOrderPiecesAsTexts) {
  EXPECT_EQ(semantic::entry_key("mailbox-a", "m", 0), R"(["mailbox-a","m",0])");
  Index index{kSpace};
  // Inserted out of order, so that the order read back comes from the keys and not from the
  // inserts.
  for (std::uint64_t chunk : {2u, 10u, 1u}) ASSERT_TRUE(index.insert(kSpace, doc("a", "m", chunk), {1, 0, 0}));
  std::vector<std::uint64_t> order;
  index.for_each([&](const semantic::EntryView& e) { order.push_back(e.document.chunk); });
  // "10]" before "1]": the bracket sorts after the digits.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 1, 2}));
}

// Several cases are wrong in two ways, and the sentence shows which check runs first. The first
// case has another space, an empty message and a zero vector and is refused for the space; "no
// message" also has a zero vector and is refused for the key.
TEST(SemanticIndex, InsertChecksComeInOrder) {
  const Space other{"model", "v2", 3};
  struct Case {
    const char* what;
    Space current;
    Document document;
    Vector vector;
    const char* sentence;
  } cases[] = {
      {"the space before the keys", other, doc("a", ""), {0, 0, 0}, semantic::kSpaceChanged},
      {"other dimensions", Space{"model", "v1", 4}, doc("a", "m"), {1, 0, 0, 0}, semantic::kSpaceChanged},
      {"other model", Space{"Model", "v1", 3}, doc("a", "m"), {1, 0, 0}, semantic::kSpaceChanged},
      {"no account", kSpace, doc("", "m"), {1, 0, 0}, semantic::kNoMailKeys},
      {"no message", kSpace, doc("a", ""), {0, 0, 0}, semantic::kNoMailKeys},
      {"no content hash", kSpace, [] { auto d = doc("a", "m"); d.content_hash.clear(); return d; }(), {1, 0, 0},
       semantic::kNoMailKeys},
      {"wrong length", kSpace, doc("a", "m"), {1, 0}, semantic::kBadVector},
      {"zero vector", kSpace, doc("a", "m"), {0, 0, 0}, semantic::kBadLength},
  };
  for (const Case& c : cases) {
    Index index{kSpace};
    // One entry is there beforehand, so the comparison afterwards shows that a refused insert
    // neither adds anything nor disturbs what is stored.
    ASSERT_TRUE(index.insert(kSpace, doc("a", "x"), {1, 1, 1}));
    const Index before = index;
    EXPECT_EQ(sentence(index.insert(c.current, c.document, c.vector)), c.sentence) << c.what;
    EXPECT_EQ(index, before) << c.what;
  }
  // The stored vector is the normalised one; a second insert of the key replaces it.
  Index index{kSpace};
  // The length is 5, so 0-3-4 is stored as 0, 0.6, 0.8. The second insert has the same key and
  // replaces document and vector together, which leaves the size at 1.
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m"), {0, 3, 4}));
  EXPECT_EQ(index.at(semantic::entry_key("a", "m", 0)).vector, (Vector{0, 0.6f, 0.8f}));
  Document changed = doc("a", "m");
  changed.subject = "Neu";
  ASSERT_TRUE(index.insert(kSpace, changed, {2, 0, 0}));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at(semantic::entry_key("a", "m", 0)).document.subject, "Neu");
  EXPECT_EQ(index.at(semantic::entry_key("a", "m", 0)).vector, (Vector{1, 0, 0}));
}

// The refusals no retry mends have their kinds, beside the same sentences of insert.
TEST(SemanticIndex, InsertRefusalsHaveTheirKinds) {
  // Filled once and copied for the case that needs it, because filling goes through every check
  // kMaxEntries times.
  Index full{kSpace};
  for (std::size_t i = 0; i < semantic::kMaxEntries; ++i)
    ASSERT_TRUE(full.insert(kSpace, doc("a", "m" + std::to_string(i)), {1, 0, 0}));
  struct Case {
    const char* what;
    bool into_full;
    Space current;
    Document document;
    Vector vector;
    core::Kind kind;
    const char* sentence;
  } cases[] = {
      {"no message", false, kSpace, doc("a", ""), {1, 0, 0}, core::Kind::refused, semantic::kNoMailKeys},
      {"a new key into a full index", true, kSpace, doc("a", "new"), {1, 0, 0}, core::Kind::store_full,
       semantic::kIndexFull},
      {"another space", false, Space{"model", "v2", 3}, doc("a", "m"), {1, 0, 0}, core::Kind::other,
       semantic::kSpaceChanged},
      {"zero vector", false, kSpace, doc("a", "m"), {0, 0, 0}, core::Kind::other, semantic::kBadLength},
  };
  for (const Case& c : cases) {
    // Each case has an index of its own. The refused insert is made twice on it, first with the
    // kind and then without; the second gets the same sentence because the first stored nothing.
    Index index = c.into_full ? full : Index{kSpace};
    auto with_kind = index.insert_with_kind(c.current, c.document, c.vector);
    ASSERT_FALSE(with_kind) << c.what;
    EXPECT_EQ(with_kind.error(), (core::Failure{c.kind, c.sentence})) << c.what;
    EXPECT_EQ(sentence(index.insert(c.current, c.document, c.vector)), c.sentence) << c.what;
  }
}

TEST(SemanticIndex, TheCapAllowsReplacements) {
  Index index{kSpace};
  for (std::size_t i = 0; i < semantic::kMaxEntries; ++i)
    ASSERT_TRUE(index.insert(kSpace, doc("a", "m" + std::to_string(i)), {1, 0, 0}));
  // Kept to show that the two refusals below change nothing. The cap counts only new keys, so
  // writing m7 again succeeds in a full index and leaves the size as it is.
  const Index full = index;
  EXPECT_EQ(sentence(index.insert(kSpace, doc("a", "new"), {1, 0, 0})), semantic::kIndexFull);
  // The cap comes before the vector's checks.
  EXPECT_EQ(sentence(index.insert(kSpace, doc("a", "new"), {0, 0})), semantic::kIndexFull);
  EXPECT_EQ(index, full);
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m7"), {0, 1, 0}));
  EXPECT_EQ(index.size(), semantic::kMaxEntries);
  EXPECT_EQ(index.at(semantic::entry_key("a", "m7", 0)).vector, (Vector{0, 1, 0}));
}

// Removing a message takes all its pieces, but only in the given account: of five entries the
// three of a's m1 go, which leaves a's m2 and b's m1. Removing an unknown message changes nothing,
// and an index made without a space counts 0.
TEST(SemanticIndex, RemovingAndCounting) {
  Index index{kSpace};
  for (std::uint64_t chunk : {0u, 1u, 2u}) ASSERT_TRUE(index.insert(kSpace, doc("a", "m1", chunk), {1, 0, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m2"), {1, 0, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("b", "m1"), {1, 0, 0}));
  EXPECT_EQ(index.entry_ids_for_account("a"), 2u);  // three pieces of m1 count once
  EXPECT_EQ(index.entry_ids_for_account("b"), 1u);
  EXPECT_EQ(index.entry_ids_for_account("c"), 0u);
  index.remove_message("a", "m1");
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.entry_ids_for_account("a"), 1u);
  EXPECT_EQ(index.entry_ids_for_account("b"), 1u);  // b's m1 stays
  const Index before = index;
  index.remove_message("a", "nothing");
  EXPECT_EQ(index, before);
  EXPECT_EQ(Index{}.entry_ids_for_account("a"), 0u);
}

// The storage behind the record: puts, replacements, erasures and places used again, with
// vectors that grow and shrink, answer as an ordered map of the same entries does.
TEST(SemanticIndex, StorageAnswersAsAnOrderedMap) {
  // A fixed seed, so a failing step number comes up again in the next run.
  std::mt19937 random(11);
  const char* const accounts[] = {"a", "b", "c"};
  Index index{kSpace};
  std::map<std::string, semantic::Entry> model;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 keys for 3,000 steps, so most puts and erasures meet a key used before. The key says
    // nothing about account or message, so remove_message has to go by the document's own fields.
    const std::string key = "k" + std::to_string(random() % 40);
    switch (random() % 4) {
      case 0:
      case 1: {
        semantic::Entry entry{doc(accounts[random() % 3], "m" + std::to_string(random() % 8), random() % 3), {}};
        // Lengths from 0 to 5 in a space of three dimensions: put takes an entry as it is, without
        // the checks and the normalising of insert. The changing length makes a replaced vector
        // grow or shrink.
        entry.vector.resize(random() % 6);
        // Steps of an eighth are exact in a float, so the comparisons below are free of rounding.
        for (float& x : entry.vector) x = static_cast<float>(random() % 100) / 8;
        index.put(key, entry);
        model[key] = entry;
        break;
      }
      case 2:
        // Both sides have to agree on whether the key was there, not only on what is left.
        EXPECT_EQ(index.erase(key), model.erase(key) == 1) << step;
        break;
      default: {
        const char* account = accounts[random() % 3];
        const std::string message = "m" + std::to_string(random() % 8);
        index.remove_message(account, message);
        std::erase_if(model, [&](const auto& item) {
          return item.second.document.account_id == account && item.second.document.message_id == message;
        });
      }
    }
    // Compared as lists, so the order of for_each must be the map's order by key as well as the
    // contents. The vectors are copied out of the view to compare them by value.
    std::vector<std::pair<std::string, semantic::Entry>> expected(model.begin(), model.end()), got;
    index.for_each([&](const semantic::EntryView& e) {
      got.emplace_back(e.key, semantic::Entry{e.document, Vector(e.vector.begin(), e.vector.end())});
    });
    ASSERT_EQ(got, expected) << step;
    ASSERT_EQ(index.size(), model.size());
    EXPECT_EQ(index.contains(key), model.contains(key));
    for (const char* account : accounts) {
      // A set, because several pieces and even several keys may hold the same message, and it
      // counts once.
      std::set<std::string> messages;
      for (const auto& [k, entry] : model)
        if (entry.document.account_id == account) messages.insert(entry.document.message_id);
      EXPECT_EQ(index.entry_ids_for_account(account), messages.size()) << step;
    }
  }
  // A copy holds the same entries in storage of its own.
  Index copy = index;
  EXPECT_EQ(copy, index);
  // The message "new" never comes from the loop, whose names are m0 to m7, so this entry surely
  // differs from what k0 held. The copy must still show the old state, which is either the earlier
  // entry or none.
  index.put("k0", semantic::Entry{doc("a", "new"), {9, 9, 9}});
  EXPECT_NE(copy, index);
  EXPECT_EQ(copy.find("k0"), model.contains("k0") ? std::optional(model.at("k0")) : std::nullopt);
}

// Both sides are normalised, so the length of 5 drops out and the same direction scores exactly 1,
// the opposite -1. Another space and an unusable query are refused with the sentences insert uses;
// an account without entries is no failure and gives an empty list.
TEST(SemanticSearch, ScoresAndRefusals) {
  Index index{kSpace};
  ASSERT_TRUE(index.insert(kSpace, doc("a", "same"), {0, 3, 4}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "opposite"), {0, -3, -4}));
  auto hits = index.search(kSpace, "a", {0, 3, 4});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].document.message_id, "same");
  EXPECT_EQ((*hits)[0].score, 1.0f);
  EXPECT_EQ((*hits)[1].score, -1.0f);

  EXPECT_EQ(index.search(Space{"model", "v2", 3}, "a", {1, 0, 0}).error(), semantic::kSpaceChanged);
  EXPECT_EQ(index.search(kSpace, "a", {1, 0}).error(), semantic::kBadVector);
  EXPECT_EQ(index.search(kSpace, "a", {0, 0, 0}).error(), semantic::kBadLength);
  auto none = index.search(kSpace, "b", {1, 0, 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SemanticSearch, OneHitPerMessageAndTheOrderOfTies) {
  Index index{kSpace};
  // m1: piece 1 scores higher than piece 0. m2: pieces 2 and 10 score the same; 10's key comes first.
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m1", 0), {0, 1, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m1", 1), {1, 1, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m2", 2), {1, 0, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "m2", 10), {1, 0, 0}));
  // Equal scores between messages: message ids by bytes, a prefix first ("b" < "b0" < "bb" < "é").
  for (const char* id : {"\xc3\xa9", "bb", "b0", "b"}) ASSERT_TRUE(index.insert(kSpace, doc("a", id), {0, 0, 1}));
  // Another account with better vectors never shows.
  ASSERT_TRUE(index.insert(kSpace, doc("z", "m1"), {1, 0.2f, 0}));

  // The query is about (0.981, 0.196, 0) once normalised. m2 scores 0.981, m1 0.832 with piece 1
  // against 0.196 with piece 0, and the four others 0. The entry of account z would score 1 and
  // come first if accounts were not kept apart.
  auto hits = index.search(kSpace, "a", {1, 0.2f, 0});
  ASSERT_TRUE(hits);
  EXPECT_EQ(messages_of(*hits), (std::vector<std::string>{"m2", "m1", "b", "b0", "bb", "\xc3\xa9"}));
  // Pieces 2 and 10 tie, and the first by key stands for the message. Keys are compared as texts,
  // so that is 10.
  EXPECT_EQ((*hits)[0].document.chunk, 10u);
  EXPECT_EQ((*hits)[1].document.chunk, 1u);
  for (const Hit& h : *hits) EXPECT_EQ(h.document.account_id, "a");
}

// The score of (1, i, 0) against (0, 1, 0) is i / sqrt(1 + i * i) and grows with i. m124 comes
// first and m105 last, while m100 to m104 fall outside the 20. Account b has the same vectors,
// which would take up places if the limit came before the choice of account.
TEST(SemanticSearch, AtMostTwentyHits) {
  Index index{kSpace};
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(index.insert(kSpace, doc("a", "m" + std::to_string(100 + i)), {1, float(i), 0}));
    ASSERT_TRUE(index.insert(kSpace, doc("b", "n" + std::to_string(i)), {1, float(i), 0}));
  }
  auto hits = index.search(kSpace, "a", {0, 1, 0});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ((*hits)[k].document.message_id, "m" + std::to_string(124 - k));
}

TEST(SemanticSearch, AShorterStoredVectorIsScoredOverItsLength) {
  Index index{kSpace};
  ASSERT_TRUE(index.insert(kSpace, doc("a", "short"), {1, 0, 0}));
  ASSERT_TRUE(index.insert(kSpace, doc("a", "full"), {0, 0, 1}));
  // As an edited file can give it: two values of a three-dimensional space.
  index.put(semantic::entry_key("a", "short", 0), semantic::Entry{doc("a", "short"), {0.5f, 0.5f}});
  // The query becomes (0, 0.6, 0.8). The full vector gives 0.8. The short one is summed over its
  // two values only, 0.5 * 0 + 0.5 * 0.6 = 0.3, and is not normalised again, as put stored it
  // unchanged.
  auto hits = index.search(kSpace, "a", {0, 3, 4});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].document.message_id, "full");
  EXPECT_EQ(bits((*hits)[0].score), bits(0.8f));
  EXPECT_EQ(bits((*hits)[1].score), bits(0.5f * 0.6f));
}

// The dot product of the side-by-side scorer equals the plain loop for any number of rows and
// any length: whole and partial blocks of rows, lengths with and without a rest of four.
TEST(SemanticSearch, SideBySideScoresEqualThePlainLoop) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1, 1);
  // 37 is nine groups of four and a rest of one, 4 has no rest, 1 and 3 are nothing but rest, and
  // 0 has to give a sum of +0.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{37}}) {
    std::vector<std::vector<float>> rows(29, std::vector<float>(n));
    for (auto& row : rows)
      for (float& x : row) x = value(random);
    std::vector<float> query(n);
    for (float& x : query) x = value(random);
    // Every number of rows from 0 to 29, so that a block is met full, partly filled and not at
    // all, whatever rows came before it.
    for (std::size_t count = 0; count <= rows.size(); ++count) {
      std::vector<const float*> pointers;
      for (std::size_t r = 0; r < count; ++r) pointers.push_back(rows[r].data());
      std::vector<float> out(count);
      semantic::dot_products(pointers.data(), count, query.data(), n, out.data());
      for (std::size_t r = 0; r < count; ++r) {
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // Rounded to float before it is added. Product and sum in one fused step would round
          // once instead of twice and could differ in the last bit.
          const float product = rows[r][i] * query[i];
          sum = sum + product;
        }
        EXPECT_EQ(bits(out[r]), bits(sum)) << n << " " << count << " " << r;
      }
    }
  }
}

// --- Ranking of seeded random vectors against the test's own ---------------------------------

std::vector<float> unit_of(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * double(v);
  const double norm = std::sqrt(sum);
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(double(x[i]) / norm);
  return out;
}

// One scored piece, not yet one message: several of these can carry the same message until the
// best is picked.
struct Reference {
  std::string message;
  float score;
  double cosine;  // of the raw vectors, in double
  double bound;   // the rounding bound of the float32 dot product
};

TEST(SemanticSearch, RankingEqualsAReferenceComputedHere) {
  constexpr std::size_t kDims = 256, kEntries = 2000, kQueries = 50;
  const Space space{"model", "v1", kDims};
  const char* accounts[] = {"mailbox-a", "mailbox-b", "mailbox-c"};
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<float> signed_value(-1, 1), positive(0, 1);
  // Three accounts, 200 messages and six pieces make 3,600 possible keys for 2,000 entries.
  // Repeats are common, yet the loop that fills the index surely has enough keys to reach its
  // size.
  std::uniform_int_distribution<int> pick_account(0, 2), pick_message(0, 199), pick_chunk(0, 5), pick_kind(0, 3);
  // Vectors of several kinds: signed, non-negative (their cosines lie close together), and
  // copies of a few shared ones that give exact ties.
  std::vector<std::vector<float>> shared(4, std::vector<float>(kDims));
  for (auto& v : shared)
    for (float& x : v) x = signed_value(random);
  // Draws a quarter non-negative vectors, a quarter copies of the four shared ones and half signed
  // ones. Queries come from here too, so a query can equal stored vectors and score about 1 with
  // several messages at once.
  auto draw = [&] {
    std::vector<float> v(kDims);
    switch (pick_kind(random)) {
      case 0:
        for (float& x : v) x = positive(random);
        break;
      case 1: v = shared[random() % shared.size()]; break;
      default:
        for (float& x : v) x = signed_value(random);
    }
    return v;
  };

  Index index{space};
  struct Raw {
    Document document;
    std::vector<float> vector;
  };
  std::map<std::string, Raw> raw;  // by entry key, as the index keeps them
  // Runs until the map has enough keys, not for a number of draws, because a repeated key replaces
  // its entry in both the index and the map.
  while (raw.size() < kEntries) {
    Document d = doc(accounts[pick_account(random)], "msg-" + std::to_string(pick_message(random)),
                     static_cast<std::uint64_t>(pick_chunk(random)));
    std::vector<float> v = draw();
    ASSERT_TRUE(index.insert(space, d, v));
    raw[semantic::entry_key(d.account_id, d.message_id, d.chunk)] = Raw{d, v};
  }
  ASSERT_EQ(index.size(), kEntries);

  constexpr double u = 1.0 / 16777216.0;  // 2^-24
  // The usual error factor for a float dot product, n * u / (1 - n * u), with n raised by 2 for
  // the rounding of the two unit vectors. For 256 dimensions it is about 1.54e-5.
  const double gamma = (kDims + 2) * u / (1 - (kDims + 2) * u);
  for (std::size_t q = 0; q < kQueries; ++q) {
    const char* account = accounts[q % 3];
    const std::vector<float> query = draw();
    const std::vector<float> qhat = unit_of(query);

    std::vector<Reference> scored;
    for (const auto& [key, entry] : raw) {
      if (entry.document.account_id != account) continue;
      const std::vector<float> xhat = unit_of(entry.vector);
      float sum = 0;
      double magnitude = 0, dot = 0, nx = 0, nq = 0;
      for (std::size_t i = 0; i < kDims; ++i) {
        const float product = xhat[i] * qhat[i];
        sum = sum + product;
        // The bound grows with the sum of the absolute products, not with the score: large
        // products of opposite sign may cancel to a small score and still leave their rounding
        // errors behind.
        magnitude += std::fabs(double(xhat[i]) * double(qhat[i]));
        dot += double(entry.vector[i]) * double(query[i]);
        nx += double(entry.vector[i]) * double(entry.vector[i]);
        nq += double(query[i]) * double(query[i]);
      }
      // Rounding can carry the sum of two unit vectors just past 1, and the scores have to stay
      // within -1 and 1. The 1e-12 in the bound leaves room for the double arithmetic of the
      // cosine.
      sum = std::clamp(sum, -1.0f, 1.0f);
      scored.push_back({entry.document.message_id, sum, dot / std::sqrt(nx) / std::sqrt(nq), gamma * magnitude + 1e-12});
    }
    // The map is read by key, and a stable sort keeps that order between pieces of equal score and
    // message. Of tied pieces the first by key stays in front, as in the index.
    std::stable_sort(scored.begin(), scored.end(), [](const Reference& a, const Reference& b) {
      if (a.score != b.score) return a.score > b.score;  // no NaN and no -0 against +0 that matters here
      return a.message < b.message;
    });
    std::vector<Reference> expected;
    // In sorted order, the first piece seen of a message is its best, so later ones are skipped.
    // The size is tested first, so nothing more is added once the list is full.
    std::set<std::string> seen;
    for (const Reference& r : scored)
      if (expected.size() < semantic::kMaxHits && seen.insert(r.message).second) expected.push_back(r);

    auto hits = index.search(space, account, query);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), expected.size()) << q;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ((*hits)[k].document.message_id, expected[k].message) << q << " " << k;
      // Scores must agree to the last bit. The bound checked below is for the reference alone, so
      // that both sides cannot agree on a wrong value.
      EXPECT_EQ(bits((*hits)[k].score), bits(expected[k].score)) << q << " " << k;
      EXPECT_EQ((*hits)[k].document.account_id, account);
      // The reference itself: within the float32 rounding bound of the exact cosine.
      EXPECT_LE(std::fabs(double(expected[k].score) - std::clamp(expected[k].cosine, -1.0, 1.0)), expected[k].bound)
          << q << " " << k;
    }
  }
}

}  // namespace
