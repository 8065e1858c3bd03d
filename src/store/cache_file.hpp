#pragma once
// The sealed cache file of the mail-cache directory: a small map of entries under one store
// name, sealed with the vault's mail key and bound to that name. It keeps the per-device views
// ("view-state") and, from older versions, an account's offline answers until the account's
// store takes them over.
//
// File: the byte 1, a 12-byte nonce, then the AES-256-GCM ciphertext and tag of the compact
// JSON {"entries":{<key>:{"saved_at","kind","folder","unread_only","value"},...}}, with the
// store name as associated data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"

namespace mail_cache {

inline constexpr std::string_view kCacheDirectory = "mail-cache";
inline constexpr std::string_view kViewStateName = "view-state";
inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxPlainBytes = 16'000'000;
inline constexpr std::uintmax_t kMaxFileBytes = 16'000'064;

// A found store: its cache file (data_dir/mail-cache/<name>.cache), the 32-byte store key and
// the store name. The key is zeroed when the location goes.
struct CacheLocation {
  std::filesystem::path path;
  core::SecureBuffer key;
  std::string name;
};

// The store name of an account: lower-case hex SHA-256 of the compact JSON array
// [email, username, imapHost, imapPort, has OAuth tokens]. Pure.
std::string account_digest(const mail::AccountConfig& account);

// The location of the state's account store (per_account) or of the shared "view-state" file.
// Makes the vault's store key on first use and saves the vault then; creates no file.
core::Result<CacheLocation> cache_location(const core_state::AppState& state, bool per_account);

// The store key of a vault that has none yet, made on a thread of its own together with the
// sealing of the vault save that will hold it (the key derivation is most of a save), while the
// caller talks to the server. Nothing is written there: the vault is saved where the key is
// first needed, by the first cache_location on the thread that made this object while it
// lives, and that save writes the envelope sealed here only when the vault's record and
// password are still those it was sealed from; otherwise it seals anew, as without this. The
// thread takes no lock (the record is copied for it here) and is joined before the object goes.
class KeyAhead {
 public:
  // Starts the thread only while the state's vault is unlocked and has no store key.
  explicit KeyAhead(const core_state::AppState& state);
  ~KeyAhead();
  KeyAhead(const KeyAhead&) = delete;
  KeyAhead& operator=(const KeyAhead&) = delete;

  // Whether its key is still to be saved and the vault still has no store key: no store then
  // holds a row sealed under the key the vault will have.
  bool key_still_missing(const core_state::AppState& state) const;

  struct Made;

 private:
  std::unique_ptr<Made> made_;
};

struct Entry {
  std::int64_t saved_at = 0;  // ms since the epoch, UTC
  std::string kind;           // "view", or the operation of an old stored answer
  std::string folder;
  bool unread_only = false;
  core::json::Value value;
};

struct Cache {
  std::map<std::string, Entry> entries;  // byte order of the keys

  // Never fails: a missing, oversized, foreign, tampered or unreadable file is an empty cache.
  static Cache load(const CacheLocation& location);
  // Drops the oldest entries until at most 32 remain and the JSON text fits 16,000,000 bytes,
  // then seals and writes the file durably and removes its backup.
  core::Status save(const CacheLocation& location);
};

namespace testing {
// Runs where a key made ahead is taken up, once its thread is joined and before the vault save
// that may use its sealing; an empty function removes it.
void set_before_key_save(std::function<void()> hook);
}  // namespace testing

}  // namespace mail_cache
