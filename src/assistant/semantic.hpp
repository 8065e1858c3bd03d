#pragma once
// The semantic index: embedding vectors of the user's mail in one vector space, keyed by
// account, message and piece, kept in the sealed file search-index.json. It lives in memory for
// one operation only: loaded, changed or searched, and saved whole when it changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

struct Entry {
  Document document;
  Vector vector;  // unit length, `dimensions` long
  friend bool operator==(const Entry&, const Entry&) = default;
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

struct Index {
  Space space;
  std::map<std::string, Entry> entries;  // by entry key, in byte order
  friend bool operator==(const Index&, const Index&) = default;

  // Stores or replaces the entry of the document's key; the checks come in this order: the
  // space, the document's keys, the cap (a replacement passes it), the vector.
  core::Status insert(const Space& current, Document document, Vector vector);
  // Removes every piece of the message in that account.
  void remove_message(std::string_view account_id, std::string_view message_id);
  // The number of distinct messages of the account.
  std::size_t entry_ids_for_account(std::string_view account_id) const;
  // The account's best messages for the query, at most 20, one hit per message.
  core::Result<std::vector<Hit>> search(const Space& current, std::string_view account_id, Vector query) const;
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
