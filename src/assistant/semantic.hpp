#pragma once
// The semantic index: embedding vectors of the user's mail in one vector space, keyed by
// account, message and piece, kept in the sealed file search-index.json. It lives in memory for
// one operation only: loaded, changed or searched, and saved whole when it changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/result.hpp"

namespace semantic {

inline constexpr std::string_view kIndexFile = "search-index.json";
inline constexpr std::size_t kMaxEntries = 50'000;
inline constexpr std::size_t kMaxHits = 20;

inline constexpr const char* kSpaceChanged =
    "Das Embedding-Modell hat sich geändert. Der Suchindex muss neu aufgebaut werden.";
inline constexpr const char* kNoMailKeys = "Mailzuordnung für das Embedding fehlt.";
inline constexpr const char* kIndexFull = "Der lokale Suchindex ist voll.";
inline constexpr const char* kBadVector = "Ungültiger Embedding-Vektor.";
inline constexpr const char* kBadLength = "Embedding-Vektor hat keine gültige Länge.";

using Vector = std::vector<float>;

// The vector space every entry of one index belongs to.
struct Space {
  std::string model;
  std::string version;
  std::uint64_t dimensions = 0;
  friend bool operator==(const Space&, const Space&) = default;
};

// One indexed piece of one mail.
struct Document {
  std::string summary;       // the knowledge service's summary, or empty
  std::uint64_t chunk = 0;   // the piece's number, from 0
  std::string account_id;    // the account's mailbox key
  std::string message_id;    // the mail's stable id
  std::string content_hash;  // hash of the indexed content
  std::string subject;
  std::string folder;        // where the mail was indexed from
  std::string source_id;     // UIDVALIDITY:UID in that folder
  friend bool operator==(const Document&, const Document&) = default;
};

// One entry as a value: what a caller puts into an index, or takes a copy of.
struct Entry {
  Document document;
  Vector vector;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One stored entry, viewed where it lies; valid until the index changes.
struct EntryView {
  const std::string& key;
  const Document& document;
  std::span<const float> vector;
};

// One search result: the document of the best piece of a message and its score (-1 to 1).
struct Hit {
  Document document;
  float score = 0;
};

// The compact JSON text of [account_id, message_id, chunk].
std::string entry_key(std::string_view account_id, std::string_view message_id, std::uint64_t chunk);

// Scales `vector` to unit length: "Ungültiger Embedding-Vektor." when it is not `dimensions`
// long or holds a value that is not finite; "Embedding-Vektor hat keine gültige Länge." when it
// is empty or its norm is not finite or at most 1e-12.
core::Result<Vector> normalize(Vector vector, std::uint64_t dimensions);

// The entries by key, in byte order. Behind the interface the vectors lie side by side in a
// few large blocks and the documents in one array, so that a search scans contiguous memory
// and a load makes few allocations; the key order is kept by a map of keys to places.
class Index {
 public:
  Space space;

  Index() = default;
  explicit Index(Space space) : space(std::move(space)) {}
  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  ~Index() = default;
  friend bool operator==(const Index& a, const Index& b);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  // A copy of the entry under `key`, or absent.
  std::optional<Entry> find(std::string_view key) const;
  // The same; throws std::out_of_range when there is none.
  Entry at(std::string_view key) const;
  // Stores the entry under `key` as it stands, replacing any entry there: for readers of a
  // stored record and for tests; the checks of a new embedding are insert's.
  void put(std::string key, Document document, std::span<const float> vector);
  void put(std::string key, Entry entry) { put(std::move(key), std::move(entry.document), entry.vector); }
  // Removes the entry under `key`; false when there was none.
  bool erase(std::string_view key);
  // Calls each(EntryView) for every entry, in key order.
  template <class F>
  void for_each(F&& each) const {
    for (const auto& [key, slot] : keys_) each(view(slot));
  }
  // Calls each(const Document&) for every piece of the message in that account, in key order.
  template <class F>
  void for_message(std::string_view account_id, std::string_view message_id, F&& each) const {
    for (const auto& [key, slot] : keys_) {
      const Document& d = slots_[slot].document;
      if (d.account_id == account_id && d.message_id == message_id) each(d);
    }
  }
  // Sets the place and the summary of every piece of the message in that account.
  void relocate_message(std::string_view account_id, std::string_view message_id, std::string_view folder,
                        std::string_view source_id, std::string_view summary);

  // Stores or replaces the entry of the document's key; the checks come in this order: the
  // space, the document's keys, the cap (a replacement passes it), the vector.
  core::Status insert(const Space& current, Document document, Vector vector);
  // insert with the failure's kind: a document without its keys is refused, a full index
  // store_full.
  core::FailingStatus insert_with_kind(const Space& current, Document document, Vector vector);
  // Removes every piece of the message in that account.
  void remove_message(std::string_view account_id, std::string_view message_id);
  // The number of distinct messages of the account.
  std::size_t entry_ids_for_account(std::string_view account_id) const;
  // The account's best messages for the query, at most 20, one hit per message.
  core::Result<std::vector<Hit>> search(const Space& current, std::string_view account_id, Vector query) const;

 private:
  struct Slot {
    const std::string* key = nullptr;  // the map's key; null for a free place
    Document document;
    float* values = nullptr;  // in one of the blocks
    std::size_t size = 0, capacity = 0;
  };
  // Vector storage: large blocks handed out front to back and released only with the index.
  struct Block {
    float* data = nullptr;
    std::size_t capacity = 0, used = 0;
    bool aligned = false;
  };
  struct Blocks {
    std::vector<Block> list;
    Blocks() = default;
    Blocks(Blocks&& other) noexcept : list(std::move(other.list)) { other.list.clear(); }
    Blocks& operator=(Blocks&& other) noexcept;
    ~Blocks();
    float* take(std::size_t count);
  };

  EntryView view(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    return EntryView{*s.key, s.document, std::span<const float>(s.values, s.size)};
  }
  // The places whose document has this account_id, in place order.
  std::vector<std::uint32_t> places_of(std::string_view account_id) const;

  std::map<std::string, std::uint32_t, std::less<>> keys_;  // entry key to place
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> account_hash_;  // by place: a hash of the document's account_id
  std::vector<std::uint32_t> free_;           // free places, each with its vector storage
  Blocks blocks_;
};

// Seals the record under `password` (the search key) and writes it durably to `path`. Answers
// "Das App-Passwort braucht mindestens 8 Zeichen.", "Verschlüsselung fehlgeschlagen.",
// "Speichern fehlgeschlagen." (also for a record that has no JSON text: a string that is not
// UTF-8, a value that is not finite) or the sentence of the durable write.
core::Status save_index(const std::filesystem::path& path, const Index& index, std::string_view password);

// The dot product of the first `n` values of each row with the query, in 32-bit arithmetic:
// each product rounded and added in index order. Rows are scored side by side; the sum of one
// row is never reordered, so the result is that of the plain loop, bit for bit.
void dot_products(const float* const* rows, std::size_t count, const float* query, std::size_t n, float* out);

}  // namespace semantic
