#include "store/cache_file.hpp"
#include "store/key_lending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace mail_cache {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVaultBusy = "App-Speicher ist gesperrt.";
constexpr const char* kSignInFirst = "Bitte zuerst anmelden oder entsperren.";
constexpr const char* kKeyUnusable = "Mail-Zwischenspeicher ist nicht verfügbar.";
constexpr const char* kNotWritten = "Mail-Zwischenspeicher konnte nicht gespeichert werden.";
constexpr const char* kBadKey = "Ungültiger Cache-Schlüssel.";
constexpr const char* kNotSealed = "Mail-Zwischenspeicher konnte nicht verschlüsselt werden.";

constexpr char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;
constexpr std::size_t kKeyBytes = 32;

// The whole file, when it is a regular file of at most kMaxFileBytes; its size is looked at
// before anything is read.
std::optional<std::string> read_bounded(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: a FIFO under the name must not hang the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (out.size() > kMaxFileBytes) return std::nullopt;
  }
  return out;
}

template <class Read>
auto required(const core::json::Fields& fields, std::string_view key, Read read) -> decltype(read(core::json::Node{})) {
  auto node = fields.require(key);
  if (!node) return core::fail(node.error());
  return read(**node);
}

core::Result<Entry> read_entry(const core::json::Node& node) {
  auto fields = core::json::Fields::of(node, {"saved_at", "kind", "folder", "unread_only", "value"});
  if (!fields) return core::fail(fields.error());
  Entry entry;
  auto saved_at = required(*fields, "saved_at", core::json::as_int64);
  if (!saved_at) return core::fail(saved_at.error());
  entry.saved_at = *saved_at;
  auto kind = required(*fields, "kind", core::json::as_string);
  if (!kind) return core::fail(kind.error());
  entry.kind = std::move(*kind);
  auto folder = required(*fields, "folder", core::json::as_string);
  if (!folder) return core::fail(folder.error());
  entry.folder = std::move(*folder);
  if (const auto* unread = fields->find("unread_only"); unread && !unread->is_null()) {
    auto flag = core::json::as_bool(*unread);
    if (!flag) return core::fail(flag.error());
    entry.unread_only = *flag;
  }
  auto value = fields->require("value");
  if (!value) return core::fail(value.error());
  entry.value = core::json::to_value(**value);
  return entry;
}

core::Result<Cache> read_cache(std::string_view text) {
  auto node = core::json::parse(text);
  if (!node) return core::fail(node.error());
  auto fields = core::json::Fields::of(*node, {"entries"});
  if (!fields) return core::fail(fields.error());
  auto entries = fields->require("entries");
  if (!entries) return core::fail(entries.error());
  if (!(*entries)->is_object()) return core::fail("entries is not an object");
  Cache cache;
  // A key written twice keeps its last entry, as for any JSON map.
  for (const auto& [key, member] : (*entries)->members) {
    auto entry = read_entry(member);
    if (!entry) return core::fail(entry.error());
    cache.entries.insert_or_assign(key, std::move(*entry));
  }
  return cache;
}

// The compact text in the fixed member order; absent for texts that would not be JSON.
std::optional<core::SecureBuffer> write_cache(const Cache& cache) {
  core::json::Writer out;
  out.begin_object().key("entries").begin_object();
  for (const auto& [key, entry] : cache.entries) {
    if (!core::is_valid_utf8(key) || !core::is_valid_utf8(entry.kind) || !core::is_valid_utf8(entry.folder))
      return std::nullopt;
    out.key(key).begin_object();
    out.key("saved_at").signed_number(entry.saved_at);
    out.key("kind").string(entry.kind);
    out.key("folder").string(entry.folder);
    out.key("unread_only").boolean(entry.unread_only);
    out.key("value").value(entry.value);
    out.end_object();
  }
  out.end_object().end_object();
  return out.take();
}

// The oldest entry; among equal times the first in key order.
void drop_oldest(Cache& cache) {
  auto oldest = cache.entries.begin();
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
    if (it->second.saved_at < oldest->second.saved_at) oldest = it;
  if (oldest != cache.entries.end()) cache.entries.erase(oldest);
}

// The text to seal: entries dropped oldest first until both limits hold.
core::Result<core::SecureBuffer> fitted_text(Cache& cache) {
  // More than 32 entries never fit whatever their text, so those go without writing it out.
  while (cache.entries.size() > kMaxEntries) drop_oldest(cache);
  for (;;) {
    std::optional<core::SecureBuffer> text;
    try {
      text = write_cache(cache);
    } catch (const std::exception&) {
      text.reset();
    }
    if (!text) return core::fail(kNotWritten);
    if (text->size() <= kMaxPlainBytes || cache.entries.empty()) return std::move(*text);
    drop_oldest(cache);
  }
}

// A new store key: the base64 text of 32 random bytes.
core::Result<core::Secret> new_key_text() {
  auto bytes = core::crypto::random_bytes(kKeyBytes);
  if (!bytes) return core::fail(kKeyUnusable);
  std::string encoded = core::crypto::base64_encode(*bytes);
  core::secure_zero(*bytes);
  core::Secret text(encoded);
  core::secure_zero(encoded);
  return text;
}

}  // namespace

struct KeyAhead::Made {
  std::thread thread;
  bool taken = false;
  // Set by the thread, read after the join.
  core::Secret key;
  std::optional<vault::SealedAhead> sealed;
  Made* outer = nullptr;
};

namespace {

// The KeyAhead of the calling thread's running request.
thread_local KeyAhead::Made* made_here = nullptr;

std::function<void()>& before_key_save() {
  static std::function<void()> hook;
  return hook;
}

// This thread's key made ahead, joined, for the one save that may use it; later saves (after a
// failed one) make their own key and seal anew, as they would without it.
KeyAhead::Made* take_key_ahead() {
  KeyAhead::Made* made = made_here;
  if (!made || made->taken) return nullptr;
  made->taken = true;
  if (made->thread.joinable()) made->thread.join();
  if (const auto& hook = before_key_save()) hook();
  return made->sealed ? made : nullptr;
}

// The vault's key text, made and saved on first use.
core::Result<core::Secret> store_key_text(const core_state::AppState& state) {
  core::Secret text;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    if (!**guard) return core::fail(kSignInFirst);
    text = (**guard)->data.mail_cache_key;
  }
  if (!text.empty()) return text;
  // Joined before the vault lock is taken, so that nobody waits on it meanwhile.
  const KeyAhead::Made* ahead = take_key_ahead();
  return vault::mutate_sealed_ahead(
      state.vault, state.data_dir, ahead ? &*ahead->sealed : nullptr,
      [ahead](vault::Data& data) -> core::Result<core::Secret> {
        // Another caller may have made it meanwhile; that key stays.
        if (data.mail_cache_key.empty()) {
          if (ahead) {
            data.mail_cache_key = ahead->key;
          } else {
            auto made = new_key_text();
            if (!made) return core::fail(made.error());
            data.mail_cache_key = std::move(*made);
          }
        }
        return data.mail_cache_key;
      });
}

}  // namespace

KeyAhead::KeyAhead(const core_state::AppState& state) {
  vault::Data copy;
  core::Secret password;
  {
    auto guard = state.vault.lock();
    if (!guard || !**guard || !(**guard)->data.mail_cache_key.empty()) return;
    copy = (**guard)->data.clone();
    password = (**guard)->password;
  }
  auto made = std::make_unique<Made>();
  Made* m = made.get();
  try {
    m->thread = std::thread([m, copy = std::move(copy), password = std::move(password)]() mutable {
      try {
        auto key = new_key_text();
        if (!key) return;
        copy.mail_cache_key = *key;
        auto sealed = vault::seal_ahead(copy, password.view());
        if (!sealed) return;
        m->key = std::move(*key);
        m->sealed = std::move(*sealed);
      } catch (...) {
        // Nothing sealed ahead: the save seals as it always does.
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread: the save seals as it always does
  }
  made_ = std::move(made);
  made_->outer = std::exchange(made_here, made_.get());
}

KeyAhead::~KeyAhead() {
  if (!made_) return;
  made_here = made_->outer;
  if (made_->thread.joinable()) made_->thread.join();
}

LentKey lend_key_ahead() {
  return [made = made_here](const std::function<void()>& work) {
    struct Restore {
      KeyAhead::Made* outer;
      ~Restore() { made_here = outer; }
    } restore{std::exchange(made_here, made)};
    work();
  };
}

bool KeyAhead::key_still_missing(const core_state::AppState& state) const {
  if (!made_) return false;
  auto guard = state.vault.lock();
  return guard && **guard && (**guard)->data.mail_cache_key.empty();
}

std::string account_digest(const mail::AccountConfig& account) {
  core::json::Writer out;
  out.begin_array()
      .string(account.email)
      .string(account.username)
      .string(account.imap_host)
      .unsigned_number(account.imap_port)
      .boolean(account.oauth.has_value())
      .end_array();
  return core::crypto::sha256_hex(out.take().view());
}

core::Result<CacheLocation> cache_location(const core_state::AppState& state, bool per_account) {
  std::string name(kViewStateName);
  if (per_account) {
    auto account = state.account();
    if (!account) return core::fail(account.error());
    name = account_digest(*account);
  }
  auto text = store_key_text(state);
  if (!text) return core::fail(text.error());
  auto key = core::crypto::base64_decode_secret(text->view());
  // A damaged key is never replaced: rows sealed under it would be lost for good.
  if (!key || key->size() != kKeyBytes) return core::fail(kKeyUnusable);
  CacheLocation location;
  location.path = state.data_dir / kCacheDirectory / (name + ".cache");
  location.key = std::move(*key);
  location.name = std::move(name);
  return location;
}

Cache Cache::load(const CacheLocation& location) {
  const auto bytes = read_bounded(location.path);
  if (!bytes || bytes->size() < kHeaderBytes || (*bytes)[0] != kVersion) return {};
  const std::string_view all(*bytes);
  auto plain = core::crypto::open(location.key.view(), all.substr(1, kNonceBytes), all.substr(kHeaderBytes),
                                  location.name);
  if (!plain) return {};
  try {
    auto cache = read_cache(plain->view());
    if (cache) return std::move(*cache);
  } catch (const std::exception&) {
  }
  return {};
}

core::Status Cache::save(const CacheLocation& location) {
  auto text = fitted_text(*this);
  if (!text) return core::fail(text.error());
  auto nonce = core::crypto::random_bytes(kNonceBytes);
  if (!nonce) return core::fail(kNotSealed);
  if (location.key.size() != kKeyBytes) return core::fail(kBadKey);
  auto sealed = core::crypto::seal(location.key.view(), *nonce, text->view(), location.name);
  text->clear();
  if (!sealed) return core::fail(kNotSealed);

  std::string file;
  file.reserve(kHeaderBytes + sealed->size());
  file.push_back(kVersion);
  file += *nonce;
  file += *sealed;
  if (auto written = vault::write_durable(location.path, file); !written) return written;
  // The file keeps no previous version; a failed removal leaves only an older sealed copy.
  std::error_code ignored;
  fs::remove(vault::backup_path(location.path), ignored);
  return core::ok();
}

namespace testing {

void set_before_key_save(std::function<void()> hook) { before_key_save() = std::move(hook); }

}  // namespace testing

}  // namespace mail_cache
