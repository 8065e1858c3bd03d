#pragma once
// The sealed vault file and the one way every change of vault data is made.
//
// Envelope text: {"version":1,"salt":…,"nonce":…,"ciphertext":…}, the key from Argon2id over
// the secret and the 16-byte salt, AES-256-GCM with the 12-byte nonce, base64 with padding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "vault/record.hpp"

namespace vault {

inline constexpr std::string_view kVaultFile = "credentials.json";
inline constexpr const char* kVaultBusy = "App-Speicher ist gesperrt.";
inline constexpr const char* kVaultLocked = "Bitte anmelden oder den App-Speicher entsperren.";
inline constexpr std::size_t kMinPasswordChars = 8;

// data_dir/credentials.json
std::filesystem::path vault_path(const std::filesystem::path& data_dir);
// True unless both credentials.json and credentials.bak are reported as not existing (ENOENT or
// ENOTDIR, following links): a file whose status cannot be read counts as present.
bool vault_exists(const std::filesystem::path& data_dir);

inline constexpr const char* kWrongSecret = "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";

// Seals `plain` under `secret` with a fresh salt and nonce; answers the compact envelope text,
// or "Verschlüsselung fehlgeschlagen.". A large plaintext is encrypted and encoded in pieces
// straight into the one output text.
core::Result<std::string> seal_envelope(std::string_view plain, std::string_view secret);
// Where the plaintext of a sealing in pieces goes: each call seals and writes the next bytes;
// false once sealing or writing failed, which ends the writing.
using PlainSink = std::function<bool(std::string_view plain)>;
// Seals the text that `write` hands to the sink, under `secret` with a fresh salt and nonce, and
// writes the envelope to `path` by write_durable: the file's bytes are those of
// write_durable(path, seal_envelope(text, secret)), but neither the text nor the envelope is
// ever held whole, each going through a small zeroed buffer on its way to the file. `write`
// answers false when it cannot make the text (the answer is then `text_failed`) or when the
// sink refused. Answers "Verschlüsselung fehlgeschlagen." when the key or cipher cannot be set
// up or a piece does not seal, else write_durable's sentences; on failure the file and its
// backup stay as they were.
core::Status seal_durable(const std::filesystem::path& path, std::string_view secret,
                          const std::function<bool(const PlainSink& sink)>& write, std::string_view text_failed);
// Opens envelope text; answers the plaintext or "Der Passwortspeicher ist beschädigt.",
// "Unbekannte Version des Passwortspeichers.", "Ungültiger Passwortspeicher.",
// "Entsperren fehlgeschlagen.", kWrongSecret (the tag does not verify). The ciphertext is
// decoded and decrypted in pieces into the one plaintext buffer, which is handed out only once
// the tag verified.
core::Result<core::SecureBuffer> open_envelope(std::string_view text, std::string_view secret);
// The same for a large text the caller holds: the ciphertext is decoded and decrypted inside
// `text` itself, so that the sealed text and the plaintext never take memory side by side.
// Answers the plaintext as a view of the start of `text`, once the tag verified. Afterwards,
// also after a failure, `text` holds plaintext bytes: the caller zeroes it before release.
core::Result<std::string_view> open_envelope_in_place(std::string& text, std::string_view secret);

// An envelope file opened in pieces, for sealed texts too large to hold in memory at all: its
// plaintext is never whole anywhere. `open` reads the file (or its backup, chosen as
// read_with_backup chooses) once for the envelope's form, keeping long ciphertext out of
// memory, and checks the tag through a small buffer; it answers the sentences of
// open_envelope, or the read sentence. `read` then decrypts the ciphertext again from the file,
// piece by piece, and checks the tag once more at the end (the file may have changed in
// between): what it gave is trusted only once it answered 0. Every buffer is zeroed.
class SealedFile {
 public:
  // When the tag is checked: in `open`, before any plaintext is read, or only at the end of the
  // reading, for a reader that keeps what it read aside until `read` answered 0 (and drops it
  // otherwise): the file is then decrypted once instead of twice.
  enum class Check { first, at_end };
  // A failure whose tag does not verify is of the kind wrong_key.
  static core::Failing<SealedFile> open(const std::filesystem::path& path, std::string_view secret,
                                        Check check = Check::first);
  SealedFile(SealedFile&&) noexcept;
  SealedFile& operator=(SealedFile&&) noexcept;
  ~SealedFile();
  // Up to `max` next bytes of plaintext into `out`: how many, 0 once all came and the tag
  // verified again, absent on failure (then `error` holds its sentence).
  std::optional<std::size_t> read(char* out, std::size_t max);
  const std::string& error() const;
  // The same failure with its kind.
  const core::Failure& failure() const;

  struct State;

 private:
  explicit SealedFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Seals the record under the app password (at least 8 characters) and writes it durably.
core::Status save(const std::filesystem::path& path, const Data& data, std::string_view password);

// A save's sealing done ahead of the save, for a caller with other work to do while the key
// derivation runs: the record's text and password it was sealed from, and the envelope.
struct SealedAhead {
  core::SecureBuffer text;
  core::Secret password;
  std::string envelope;
};
// The sealing of save (and its sentences), without the write.
core::Result<SealedAhead> seal_ahead(const Data& data, std::string_view password);
// save, writing `ahead`'s envelope when it was sealed from this very record and password, and
// sealing anew otherwise. Each envelope is written by one save at most: the caller drops it
// after handing it here once.
core::Status save(const std::filesystem::path& path, const Data& data, std::string_view password,
                  const SealedAhead* ahead);
namespace testing {
// How many vault saves reached the durable write since the process started. Tests only.
std::uint64_t saves();
}  // namespace testing

// Reads (with the backup fallback), unseals and reads the record; accounts normalised.
core::Result<Data> open(const std::filesystem::path& path, std::string_view password);

using VaultSlot = core::Shared<std::optional<Unlocked>>;

// The sentences of one mutating operation.
struct MutationText {
  std::string_view poisoned = kVaultBusy;
  std::string_view locked = kVaultLocked;
  std::string_view save_failed = {};  // when set, replaces the sentence of a failed save
};

// How an operation that may create the vault does so on a device that has none.
struct FirstVault {
  std::string_view password;  // the app password that came with the request
  std::string_view exists;    // the answer while locked and a vault file or its backup exists
};

namespace detail {
template <class R>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<std::expected<T, std::string>> = true;

template <class F>
auto apply_change(const VaultSlot& slot, const std::filesystem::path& data_dir, F& change,
                  const MutationText& text, const FirstVault* first, const SealedAhead* ahead = nullptr)
    -> std::invoke_result_t<F&, Data&> {
  using R = std::invoke_result_t<F&, Data&>;
  static_assert(is_result<R>, "a vault change answers core::Status or core::Result<T>");
  auto guard = slot.lock();
  if (!guard) return core::fail(std::string(text.poisoned));
  std::optional<Unlocked>& held = **guard;
  if (!held && !first) return core::fail(std::string(text.locked));
  if (!held && vault_exists(data_dir)) return core::fail(std::string(first->exists));

  Data copy = held ? held->data.clone() : Data{};
  R result = change(copy);
  if (!result) return result;
  const std::string_view password = held ? held->password.view() : first->password;
  if (auto saved = save(vault_path(data_dir), copy, password, ahead); !saved)
    return core::fail(text.save_failed.empty() ? std::move(saved.error()) : std::string(text.save_failed));
  if (held) held->data = std::move(copy);
  else held.emplace(Unlocked{std::move(copy), core::Secret(first->password)});
  return result;
}
}  // namespace detail

// Every change of vault data: under the vault lock, `change` edits a copy of the held record;
// the copy is saved to credentials.json with the held password and replaces the held record
// only when the save succeeded. `change` is called as change(Data&) and answers core::Status
// or core::Result<T>; a failure drops the copy and saves nothing. The answer is change's.
template <class F>
auto mutate(const VaultSlot& slot, const std::filesystem::path& data_dir, F&& change,
            const MutationText& text = {}) {
  return detail::apply_change(slot, data_dir, change, text, nullptr);
}

// mutate, with a sealing done ahead for the save (see save).
template <class F>
auto mutate_sealed_ahead(const VaultSlot& slot, const std::filesystem::path& data_dir, const SealedAhead* ahead,
                         F&& change, const MutationText& text = {}) {
  return detail::apply_change(slot, data_dir, change, text, nullptr, ahead);
}

// The same, but a locked vault on a device with neither credentials.json nor credentials.bak
// is created: `change` edits the empty record, which is saved under `first.password` and then
// held unlocked with it.
template <class F>
auto mutate_or_create(const VaultSlot& slot, const std::filesystem::path& data_dir, const FirstVault& first,
                      F&& change, const MutationText& text = {}) {
  return detail::apply_change(slot, data_dir, change, text, &first);
}

}  // namespace vault
