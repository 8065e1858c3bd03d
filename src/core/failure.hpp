#pragma once
// A failure that a caller decides on: its kind beside the sentence. The sentence is what the
// page shows; the kind is what a caller reads to pass over, skip or hand on, so that rewording a
// sentence never changes what anyone does.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace core {

// Named after what the caller needs to know.
enum class Kind {
  other,         // nothing a caller decides on; the kind of a bare sentence
  refused,       // the request itself is refused: asking again the same way is refused the same way
  gone,          // what the request names is not there (any more)
  store_full,    // the store holds no more
  newer_stored,  // the stored copy is newer than the one offered
  wrong_key,     // the key does not open it: another password, or the sealed bytes are damaged
  stale,         // the request names a state that has changed since (a folder's validity): asked
                 // again the same way it fails the same way, though the request itself was sound
  no_memory,     // this process has not the memory for it now; another time it may fit
  in_use,        // another process holds it now; once that one lets go it may be had
};

struct Failure {
  Kind kind = Kind::other;
  std::string sentence;

  Failure() = default;
  Failure(Kind k, std::string s) : kind(k), sentence(std::move(s)) {}
  // Both ways without a word: a sentence from a road that says nothing more is of no kind, and
  // a caller that decides nothing takes the sentence alone, as before.
  Failure(std::string s) : sentence(std::move(s)) {}
  Failure(const char* s) : sentence(s) {}
  operator const std::string&() const { return sentence; }

  friend bool operator==(const Failure&, const Failure&) = default;
  // A decision reads the kind: comparing a failure with a text does not compile.
  friend bool operator==(const Failure&, const char*) = delete;
  friend bool operator==(const Failure&, std::string_view) = delete;
  friend bool operator==(const Failure&, const std::string&) = delete;

  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.sentence; }
};

template <class T>
using Failing = std::expected<T, Failure>;

using FailingStatus = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(Kind kind, std::string sentence) {
  return std::unexpected<Failure>(Failure{kind, std::move(sentence)});
}

// The same outcome with the sentence alone, for the callers that decide nothing.
template <class T>
Result<T> sentence_only(Failing<T>&& failing) {
  if (!failing) return core::fail(std::move(failing.error().sentence));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*failing);
}

}  // namespace core
