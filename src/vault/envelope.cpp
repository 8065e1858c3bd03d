#include "vault/envelope.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/json.hpp"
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

struct Parsed {
  std::uint64_t version = 0;
  const std::string* salt = nullptr;
  const std::string* nonce = nullptr;
  const std::string* ciphertext = nullptr;
};

// The read form: one object, the four keys each once, other keys skipped.
std::optional<Parsed> read_form(const core::json::Node& root) {
  auto fields = core::json::Fields::of(root, {"version", "salt", "nonce", "ciphertext"});
  if (!fields) return std::nullopt;
  Parsed out;
  auto version = fields->require("version");
  if (!version) return std::nullopt;
  auto number = core::json::as_unsigned(**version, 255);
  if (!number) return std::nullopt;
  out.version = *number;
  const std::string** targets[] = {&out.salt, &out.nonce, &out.ciphertext};
  const char* keys[] = {"salt", "nonce", "ciphertext"};
  for (int i = 0; i < 3; ++i) {
    auto node = fields->require(keys[i]);
    if (!node || !(*node)->is_string()) return std::nullopt;
    *targets[i] = &(*node)->text;
  }
  return out;
}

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
  auto sealed = core::crypto::seal(key->view(), *nonce, plain);
  if (!sealed) return core::fail(kSealFailed);
  core::json::Writer out;
  out.begin_object()
      .key("version").unsigned_number(1)
      .key("salt").string(core::crypto::base64_encode(*salt))
      .key("nonce").string(core::crypto::base64_encode(*nonce))
      .key("ciphertext").string(core::crypto::base64_encode(*sealed))
      .end_object();
  return out.take_string();
}

core::Result<core::SecureBuffer> open_envelope(std::string_view text, std::string_view secret) {
  auto root = core::json::parse(text);
  if (!root) return core::fail(kDamaged);
  auto envelope = read_form(*root);
  if (!envelope) return core::fail(kDamaged);
  if (envelope->version != 1) return core::fail("Unbekannte Version des Passwortspeichers.");

  auto salt = core::crypto::base64_decode(*envelope->salt);
  if (!salt) return core::fail(kInvalid);
  auto nonce = core::crypto::base64_decode(*envelope->nonce);
  if (!nonce || nonce->size() != kNonceBytes || salt->size() != kSaltBytes) return core::fail(kInvalid);

  auto key = derive(secret, *salt);
  if (!key) return core::fail("Entsperren fehlgeschlagen.");
  auto sealed = core::crypto::base64_decode(*envelope->ciphertext);
  if (!sealed) return core::fail(kInvalid);
  auto plain = core::crypto::open(key->view(), *nonce, *sealed);
  if (!plain) return core::fail("Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
  return std::move(*plain);
}

core::Status save(const fs::path& path, const Data& data, std::string_view password) {
  if (core::count_code_points(password) < kMinPasswordChars)
    return core::fail("Das App-Passwort braucht mindestens 8 Zeichen.");
  const core::SecureBuffer text = to_json_text(data);
  auto envelope = seal_envelope(text.view(), password);
  if (!envelope) return core::fail(envelope.error());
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
