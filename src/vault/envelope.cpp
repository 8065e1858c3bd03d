#include "vault/envelope.hpp"

#include <atomic>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/text.hpp"
#include "vault/durable.hpp"

namespace vault {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr const char* kDamaged = "Der Passwortspeicher ist beschädigt.";
constexpr const char* kInvalid = "Ungültiger Passwortspeicher.";
constexpr const char* kSealFailed = "Verschlüsselung fehlgeschlagen.";

std::optional<core::SecureBuffer> derive(std::string_view secret, std::string_view salt) {
  if (testing::should_fail(testing::Fail::derive_key)) return std::nullopt;
  return core::crypto::derive_key(secret, salt);
}

// Only the file system's own "does not exist" counts as absent. A file whose status cannot be
// read (an I/O error, a loop of links, no permission) may still hold the vault: taking it for
// absent would let a new empty vault be saved over it.
bool may_exist(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The envelope's members as they stand in its text; a text with escapes is decoded into `owned`.
struct Parsed {
  std::uint64_t version = 0;
  std::string_view salt, nonce, ciphertext;
  std::string owned[3];
  ~Parsed() {
    for (std::string& text : owned) core::secure_zero(text);
  }
};

// The read form: one object, the four keys each once, other keys skipped (still checked), only
// white space after it.
bool read_form(std::string_view text, Parsed& out) {
  core::json::Scanner in(text);
  if (!in.take('{')) return false;
  constexpr std::string_view kKeys[] = {"version", "salt", "nonce", "ciphertext"};
  bool seen[4] = {};
  std::string key_scratch;
  if (!in.take('}')) {
    do {
      std::string_view key;
      if (!in.string(key, key_scratch) || !in.take(':')) return false;
      int which = -1;
      for (int i = 0; i < 4; ++i)
        if (key == kKeys[i]) which = i;
      if (which < 0) {
        if (!in.skip(core::json::kMaxDepth - 1)) return false;
        continue;
      }
      if (seen[which]) return false;
      seen[which] = true;
      if (which == 0) {
        core::json::Scanner::Number number;
        if (in.peek() == '"' || !in.number(number) || number.kind != core::json::Scanner::Kind::Unsigned) return false;
        auto value = core::json::unsigned_value(number.text);
        if (!value || *value > 255) return false;
        out.version = *value;
        continue;
      }
      std::string_view* targets[] = {&out.salt, &out.nonce, &out.ciphertext};
      if (in.peek() != '"' || !in.string(*targets[which - 1], out.owned[which - 1])) return false;
    } while (in.take(','));
    if (!in.take('}')) return false;
  }
  return seen[0] && seen[1] && seen[2] && seen[3] && in.at_end();
}

// Ciphertext and tag are encoded in pieces of this many bytes (a multiple of 3: no padding
// between them) and decoded in pieces of the matching number of characters.
constexpr std::size_t kPieceBytes = 3 * 21'846;
constexpr std::size_t kPieceChars = kPieceBytes / 3 * 4;

}  // namespace

fs::path vault_path(const fs::path& data_dir) { return data_dir / kVaultFile; }

bool vault_exists(const fs::path& data_dir) {
  fs::path file = vault_path(data_dir);
  return may_exist(file) || may_exist(backup_path(file));
}

core::Result<std::string> seal_envelope(std::string_view plain, std::string_view secret) {
  auto salt = core::crypto::random_bytes(kSaltBytes);
  auto nonce = core::crypto::random_bytes(kNonceBytes);
  if (!salt || !nonce) return core::fail(kSealFailed);
  auto key = derive(secret, *salt);
  if (!key) return core::fail(kSealFailed);
  auto gcm = core::crypto::GcmStream::encrypt(key->view(), *nonce);
  if (!gcm) return core::fail(kSealFailed);

  // The same compact text the record writer gives: no member needs escaping.
  std::string out;
  const std::size_t sealed_size = plain.size() + core::crypto::GcmStream::kTagSize;
  out.reserve(80 + (sealed_size + 2) / 3 * 4);
  out.append(R"({"version":1,"salt":")");
  core::crypto::base64_append(out, *salt);
  out.append(R"(","nonce":")");
  core::crypto::base64_append(out, *nonce);
  out.append(R"(","ciphertext":")");
  std::string piece(kPieceBytes + core::crypto::GcmStream::kTagSize, '\0');
  std::size_t done = 0;
  for (;;) {
    const std::size_t size = std::min(kPieceBytes, plain.size() - done);
    if (!gcm->update(plain.data() + done, size, piece.data())) return core::fail(kSealFailed);
    done += size;
    if (done == plain.size()) {
      // The last piece carries the tag, and the padding.
      if (!gcm->finish(piece.data() + size)) return core::fail(kSealFailed);
      core::crypto::base64_append(out, std::string_view(piece.data(), size + core::crypto::GcmStream::kTagSize));
      break;
    }
    core::crypto::base64_append(out, std::string_view(piece.data(), size));
  }
  out.append(R"("})");
  return out;
}

namespace {

// The plaintext of an envelope read by read_form, decoded and decrypted in pieces into the
// buffer that `buffer(size)` answers, which holds the plaintext and then the tag. That buffer
// may be the envelope's own text: a piece is written at or behind the place it is read from
// (3 bytes for every 4 characters, from the start), and decrypted where it lies. Answers the
// plaintext's size once the tag verified.
template <class Buffer>
core::Result<std::size_t> unseal(const Parsed& envelope, std::string_view secret, Buffer&& buffer) {
  if (envelope.version != 1) return core::fail("Unbekannte Version des Passwortspeichers.");

  auto salt = core::crypto::base64_decode(envelope.salt);
  if (!salt) return core::fail(kInvalid);
  auto nonce = core::crypto::base64_decode(envelope.nonce);
  if (!nonce || nonce->size() != kNonceBytes || salt->size() != kSaltBytes) return core::fail(kInvalid);

  auto key = derive(secret, *salt);
  if (!key) return core::fail("Entsperren fehlgeschlagen.");

  const std::string_view sealed = envelope.ciphertext;
  if (sealed.size() % 4 != 0) return core::fail(kInvalid);
  std::size_t padding = 0;
  while (padding < 2 && padding < sealed.size() && sealed[sealed.size() - 1 - padding] == '=') ++padding;
  const std::size_t sealed_bytes = sealed.size() / 4 * 3 - padding;
  constexpr std::size_t kTag = core::crypto::GcmStream::kTagSize;
  const std::size_t plain_bytes = sealed_bytes >= kTag ? sealed_bytes - kTag : 0;

  auto gcm = core::crypto::GcmStream::decrypt(key->view(), *nonce);
  if (!gcm) return core::fail("Entsperren fehlgeschlagen.");
  char* const out = buffer(std::max(sealed_bytes, kTag));
  std::size_t decoded = 0;  // bytes of ciphertext and tag so far
  for (std::size_t at = 0; at < sealed.size(); at += kPieceChars) {
    const std::string_view chars = sealed.substr(at, kPieceChars);
    const bool last = at + chars.size() == sealed.size();
    // Padding belongs to the end of the whole text only.
    if (!last && chars.back() == '=') return core::fail(kInvalid);
    auto size = core::crypto::base64_decode_into(chars, out + decoded);
    if (!size || decoded + *size > sealed_bytes) return core::fail(kInvalid);
    if (decoded < plain_bytes) {
      const std::size_t used = std::min(*size, plain_bytes - decoded);
      if (!gcm->update(out + decoded, used, out + decoded)) return core::fail(kWrongSecret);
    }
    decoded += *size;
  }
  if (decoded != sealed_bytes) return core::fail(kInvalid);
  if (sealed_bytes < kTag || !gcm->verify(out + plain_bytes)) return core::fail(kWrongSecret);
  return plain_bytes;
}

}  // namespace

core::Result<core::SecureBuffer> open_envelope(std::string_view text, std::string_view secret) {
  Parsed envelope;
  if (!read_form(text, envelope)) return core::fail(kDamaged);
  core::SecureBuffer plain;
  auto size = unseal(envelope, secret, [&](std::size_t bytes) {
    plain.resize(bytes);
    return plain.data();
  });
  if (!size) return core::fail(std::move(size.error()));
  plain.resize(*size);
  return plain;
}

core::Result<std::string_view> open_envelope_in_place(std::string& text, std::string_view secret) {
  Parsed envelope;
  if (!read_form(text, envelope)) return core::fail(kDamaged);
  // The ciphertext lies behind the start of the text (or in a decoded copy), and its bytes
  // are fewer than its characters.
  auto size = unseal(envelope, secret, [&](std::size_t) { return text.data(); });
  if (!size) return core::fail(std::move(size.error()));
  return std::string_view(text.data(), *size);
}

namespace {
std::atomic<std::uint64_t> save_count{0};
}  // namespace

std::uint64_t testing::saves() { return save_count.load(); }

core::Status save(const fs::path& path, const Data& data, std::string_view password) {
  if (core::count_code_points(password) < kMinPasswordChars)
    return core::fail("Das App-Passwort braucht mindestens 8 Zeichen.");
  const core::SecureBuffer text = to_json_text(data);
  auto envelope = seal_envelope(text.view(), password);
  if (!envelope) return core::fail(envelope.error());
  save_count.fetch_add(1);
  return write_durable(path, *envelope);
}

core::Result<Data> open(const fs::path& path, std::string_view password) {
  auto bytes = read_with_backup(path);
  if (!bytes) return core::fail(bytes.error());
  auto plain = open_envelope(*bytes, password);
  if (!plain) return core::fail(plain.error());
  auto data = from_json_text(plain->view());
  if (!data) return core::fail(kDamaged);
  data->normalize_accounts();
  return std::move(*data);
}

}  // namespace vault
