#include "vault/envelope.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

namespace {

// One sealing: a fresh salt, nonce and derived key, and the envelope's text up to its ciphertext.
struct Seal {
  std::string head;
  core::crypto::GcmStream gcm;
};

core::Result<Seal> begin_seal(std::string_view secret) {
  auto salt = core::crypto::random_bytes(kSaltBytes);
  auto nonce = core::crypto::random_bytes(kNonceBytes);
  if (!salt || !nonce) return core::fail(kSealFailed);
  auto key = derive(secret, *salt);
  if (!key) return core::fail(kSealFailed);
  auto gcm = core::crypto::GcmStream::encrypt(key->view(), *nonce);
  if (!gcm) return core::fail(kSealFailed);
  std::string head(R"({"version":1,"salt":")");
  core::crypto::base64_append(head, *salt);
  head.append(R"(","nonce":")");
  core::crypto::base64_append(head, *nonce);
  head.append(R"(","ciphertext":")");
  return Seal{std::move(head), std::move(*gcm)};
}

}  // namespace

core::Result<std::string> seal_envelope(std::string_view plain, std::string_view secret) {
  auto seal = begin_seal(secret);
  if (!seal) return core::fail(seal.error());
  auto* gcm = &seal->gcm;

  // The same compact text the record writer gives: no member needs escaping.
  std::string out;
  const std::size_t sealed_size = plain.size() + core::crypto::GcmStream::kTagSize;
  out.reserve(seal->head.size() + 4 + (sealed_size + 2) / 3 * 4);
  out.append(seal->head);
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

// The plaintext of a sealing in pieces goes through this many bytes at a time (a multiple of 3,
// so that the base64 of the pieces joins into that of the whole); each piece becomes about
// 1 MiB of envelope text and is written at once.
constexpr std::size_t kSealPiece = 3 * (std::size_t{1} << 18);

class Sealer {
 public:
  Sealer(core::crypto::GcmStream& gcm, const ByteSink& out) : gcm_(gcm), out_(out) {
    // Each piece is encrypted where it lies, the tag behind the last.
    piece_.resize(kSealPiece + core::crypto::GcmStream::kTagSize);
    chars_.reserve((piece_.size() + 2) / 3 * 4 + 2);
  }
  // The piece buffer zeroes itself; the envelope text is no secret, but nothing is left behind.
  ~Sealer() { core::secure_zero(chars_); }

  bool add(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const std::size_t size = std::min(kSealPiece - used_, bytes.size());
      std::memcpy(piece_.data() + used_, bytes.data(), size);
      used_ += size;
      bytes.remove_prefix(size);
      if (used_ == kSealPiece) seal_piece(false);
    }
    return ok_;
  }

  // The last piece, with the tag and the padding, and the envelope's end.
  bool finish() {
    if (ok_) seal_piece(true);
    return ok_;
  }

  bool sealing_failed() const { return sealing_failed_; }

 private:
  void seal_piece(bool last) {
    std::size_t size = used_;
    if (!gcm_.update(piece_.data(), used_, piece_.data()) || (last && !gcm_.finish(piece_.data() + used_))) {
      sealing_failed_ = true;
      ok_ = false;
      return;
    }
    if (last) size += core::crypto::GcmStream::kTagSize;
    used_ = 0;
    chars_.clear();
    core::crypto::base64_append(chars_, std::string_view(piece_.data(), size));
    if (last) chars_.append(R"("})");
    ok_ = out_(chars_);
  }

  core::crypto::GcmStream& gcm_;
  const ByteSink& out_;
  core::SecureBuffer piece_;
  std::string chars_;
  std::size_t used_ = 0;
  bool ok_ = true, sealing_failed_ = false;
};

}  // namespace

core::Status seal_durable(const fs::path& path, std::string_view secret,
                          const std::function<bool(const PlainSink&)>& write, std::string_view text_failed) {
  auto seal = begin_seal(secret);
  if (!seal) return core::fail(seal.error());

  return write_durable(path, [&](const ByteSink& out) -> core::Status {
    if (!out(seal->head)) return core::fail("Speichern fehlgeschlagen.");
    Sealer sealer(seal->gcm, out);
    const bool made = write([&](std::string_view plain) { return sealer.add(plain); });
    if (made && sealer.finish()) return core::ok();
    if (sealer.sealing_failed()) return core::fail(kSealFailed);
    // A refused write is told by write_durable itself.
    return core::fail(std::string(text_failed));
  });
}

namespace {

// The key and nonce of an envelope, with the sentences of its version, its salt and nonce, and
// a secret that derives no key.
struct Opened {
  core::SecureBuffer key;
  std::string nonce;
};

core::Result<Opened> open_key(const Parsed& envelope, std::string_view secret) {
  if (envelope.version != 1) return core::fail("Unbekannte Version des Passwortspeichers.");

  auto salt = core::crypto::base64_decode(envelope.salt);
  if (!salt) return core::fail(kInvalid);
  auto nonce = core::crypto::base64_decode(envelope.nonce);
  if (!nonce || nonce->size() != kNonceBytes || salt->size() != kSaltBytes) return core::fail(kInvalid);

  auto key = derive(secret, *salt);
  if (!key) return core::fail("Entsperren fehlgeschlagen.");
  return Opened{std::move(*key), std::move(*nonce)};
}

// The plaintext of an envelope read by read_form, decoded and decrypted in pieces into the
// buffer that `buffer(size)` answers, which holds the plaintext and then the tag. That buffer
// may be the envelope's own text: a piece is written at or behind the place it is read from
// (3 bytes for every 4 characters, from the start), and decrypted where it lies. Answers the
// plaintext's size once the tag verified.
template <class Buffer>
core::Result<std::size_t> unseal(const Parsed& envelope, std::string_view secret, Buffer&& buffer) {
  auto opened = open_key(envelope, secret);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const core::SecureBuffer& key = opened->key;
  const std::string& nonce = opened->nonce;

  const std::string_view sealed = envelope.ciphertext;
  if (sealed.size() % 4 != 0) return core::fail(kInvalid);
  std::size_t padding = 0;
  while (padding < 2 && padding < sealed.size() && sealed[sealed.size() - 1 - padding] == '=') ++padding;
  const std::size_t sealed_bytes = sealed.size() / 4 * 3 - padding;
  constexpr std::size_t kTag = core::crypto::GcmStream::kTagSize;
  const std::size_t plain_bytes = sealed_bytes >= kTag ? sealed_bytes - kTag : 0;

  auto gcm = core::crypto::GcmStream::decrypt(key.view(), nonce);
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

// --- An envelope file in pieces -------------------------------------------------------------

namespace {

constexpr const char* kReadFailed = "Die gespeicherte Datei konnte nicht gelesen werden.";
// A string of at least this many plain bytes stays in the file: the form is read without it.
constexpr std::size_t kLongString = 4096;
constexpr std::size_t kChunk = 1 << 18;

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, char* out, std::size_t size, std::size_t offset) {
  while (size) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// A string left in the file: where its content starts in the form's text and in the file.
struct Run {
  std::size_t form_at, file_at, size;
};

// The file's text with the content of every long string of plain bytes left out (the string
// stays, empty, in its place). Such content needs no decoding and is valid in any string, so
// the form reads as the whole text would, but for those strings' values. False when the file
// cannot be read as read_with_backup reads it (opened, a regular file, to its end).
bool read_form_text(int fd, std::string& form, std::vector<Run>& runs) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  form.clear();
  runs.clear();
  std::string chunk(kChunk, '\0');
  bool in_string = false, escape = false, plain = false, left_out = false;
  std::size_t form_start = 0, file_start = 0, offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const char* p = chunk.data();
    const char* const end = p + n;
    const std::size_t chunk_offset = offset;
    offset += static_cast<std::size_t>(n);
    while (p < end) {
      if (left_out) {
        p = core::json::plain_run(p, end);
        if (p == end) break;
        if (*p == '"') {
          runs.push_back({form_start, file_start, chunk_offset + static_cast<std::size_t>(p - chunk.data()) - file_start});
          form.push_back('"');
          in_string = left_out = false;
          ++p;
          continue;
        }
        // Not plain after all: the content so far goes back into the text.
        const std::size_t size = chunk_offset + static_cast<std::size_t>(p - chunk.data()) - file_start;
        form.resize(form_start + size);
        if (!read_at(fd, form.data() + form_start, size, file_start)) return false;
        left_out = plain = false;
        continue;
      }
      const char c = *p++;
      form.push_back(c);
      if (!in_string) {
        if (c == '"') {
          in_string = plain = true;
          escape = false;
          form_start = form.size();
          file_start = chunk_offset + static_cast<std::size_t>(p - chunk.data());
        }
        continue;
      }
      if (escape) {
        escape = false;
        continue;
      }
      if (c == '"') {
        in_string = false;
        continue;
      }
      if (c == '\\') escape = true;
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '\\') plain = false;
      if (plain && form.size() - form_start >= kLongString) {
        form.resize(form_start);
        left_out = true;
      }
    }
  }
  // An unterminated long string: its content goes back, the form then fails as the text would.
  if (left_out) {
    const std::size_t size = offset - file_start;
    form.resize(form_start + size);
    if (!read_at(fd, form.data() + form_start, size, file_start)) return false;
  }
  return true;
}

}  // namespace

struct SealedFile::State {
  File file;
  std::string form;
  Parsed envelope;
  std::string_view sealed;        // the ciphertext text, when it is in memory
  std::size_t sealed_at = 0;      // else where it starts in the file
  std::size_t sealed_chars = 0;
  std::size_t sealed_bytes = 0, plain_bytes = 0;
  core::SecureBuffer key;
  std::string nonce;
  std::optional<core::crypto::GcmStream> gcm;
  std::string chars;              // one piece of ciphertext text
  core::SecureBuffer bytes;       // its bytes, decrypted where they lie
  std::size_t at = 0;             // characters of ciphertext so far
  std::size_t decoded = 0;        // bytes so far
  std::size_t piece_at = 0, piece_size = 0;  // the plaintext of the piece not handed out yet
  char tag[core::crypto::GcmStream::kTagSize] = {};
  std::size_t tag_size = 0;
  bool verified = false;
  core::Failure error;

  ~State() { core::secure_zero(chars); }

  bool fail(const char* sentence, core::Kind kind = core::Kind::other) {
    error = core::Failure{kind, sentence};
    return false;
  }

  bool start() {
    gcm = core::crypto::GcmStream::decrypt(key.view(), nonce);
    if (!gcm) return fail("Entsperren fehlgeschlagen.");
    at = decoded = piece_at = piece_size = tag_size = 0;
    verified = false;
    return true;
  }

  // Decodes and decrypts the next piece, and checks the tag after the last: as open_envelope
  // does, with the same pieces and the same sentences.
  bool next() {
    constexpr std::size_t kTag = core::crypto::GcmStream::kTagSize;
    if (at < sealed_chars) {
      const std::size_t size = std::min(kPieceChars, sealed_chars - at);
      std::string_view text;
      if (!sealed.data()) {
        if (!read_at(file.get(), chars.data(), size, sealed_at + at)) return fail(kReadFailed);
        text = std::string_view(chars.data(), size);
      } else {
        text = sealed.substr(at, size);
      }
      const bool last = at + size == sealed_chars;
      if (!last && text.back() == '=') return fail(kInvalid);
      auto got = core::crypto::base64_decode_into(text, bytes.data());
      if (!got || decoded + *got > sealed_bytes) return fail(kInvalid);
      const std::size_t used = decoded < plain_bytes ? std::min(*got, plain_bytes - decoded) : 0;
      if (used && !gcm->update(bytes.data(), used, bytes.data())) return fail(kWrongSecret, core::Kind::wrong_key);
      std::memcpy(tag + tag_size, bytes.data() + used, *got - used);
      tag_size += *got - used;
      decoded += *got;
      at += size;
      piece_at = 0;
      piece_size = used;
      if (!last) return true;
    }
    if (decoded != sealed_bytes) return fail(kInvalid);
    if (sealed_bytes < kTag || tag_size != kTag || !gcm->verify(tag)) return fail(kWrongSecret, core::Kind::wrong_key);
    verified = true;
    return true;
  }
};

SealedFile::SealedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealedFile::SealedFile(SealedFile&&) noexcept = default;
SealedFile& SealedFile::operator=(SealedFile&&) noexcept = default;
SealedFile::~SealedFile() = default;

const std::string& SealedFile::error() const { return state_->error.sentence; }
const core::Failure& SealedFile::failure() const { return state_->error; }

core::Failing<SealedFile> SealedFile::open(const fs::path& path, std::string_view secret, Check check) {
  auto state = std::make_unique<State>();
  State& s = *state;
  // The file, or its backup when the file cannot be read, as read_with_backup chooses.
  std::vector<Run> runs;
  bool read = false;
  for (const fs::path& file : {path, backup_path(path)}) {
    if (file.native().find('\0') != std::string::npos) continue;
    s.file = File(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (s.file.get() >= 0 && read_form_text(s.file.get(), s.form, runs)) {
      read = true;
      break;
    }
  }
  if (!read) return core::fail(kReadFailed);
  if (!read_form(s.form, s.envelope)) return core::fail(kDamaged);

  // The steps and sentences of open_envelope.
  const Parsed& envelope = s.envelope;
  auto opened = open_key(envelope, secret);
  if (!opened) return std::unexpected(std::move(opened.error()));
  s.key = std::move(opened->key);
  s.nonce = std::move(opened->nonce);

  s.sealed = envelope.ciphertext;
  s.sealed_chars = envelope.ciphertext.size();
  for (const Run& run : runs)
    if (envelope.ciphertext.empty() && envelope.ciphertext.data() == s.form.data() + run.form_at) {
      s.sealed = {};
      s.sealed_at = run.file_at;
      s.sealed_chars = run.size;
    }
  if (s.sealed_chars % 4 != 0) return core::fail(kInvalid);
  char ending[2] = {};
  const std::size_t tail = std::min<std::size_t>(2, s.sealed_chars);
  if (s.sealed.data()) std::memcpy(ending + 2 - tail, s.sealed.data() + s.sealed_chars - tail, tail);
  else if (!read_at(s.file.get(), ending + 2 - tail, tail, s.sealed_at + s.sealed_chars - tail))
    return core::fail(kReadFailed);
  std::size_t padding = 0;
  while (padding < tail && ending[1 - padding] == '=') ++padding;
  constexpr std::size_t kTag = core::crypto::GcmStream::kTagSize;
  s.sealed_bytes = s.sealed_chars / 4 * 3 - padding;
  s.plain_bytes = s.sealed_bytes >= kTag ? s.sealed_bytes - kTag : 0;
  s.chars.assign(kPieceChars, '\0');
  s.bytes.resize(kPieceBytes);

  // The tag first, through the one piece buffer; then from the start again for the reader.
  if (!s.start()) return std::unexpected(s.error);
  if (check == Check::first) {
    while (!s.verified)
      if (!s.next()) return std::unexpected(s.error);
    core::secure_zero(s.bytes.data(), s.bytes.size());
    if (!s.start()) return std::unexpected(s.error);
  }
  return SealedFile(std::move(state));
}

std::optional<std::size_t> SealedFile::read(char* out, std::size_t max) {
  State& s = *state_;
  if (!s.error.sentence.empty()) return std::nullopt;
  while (s.piece_at == s.piece_size) {
    if (s.verified) return 0;
    if (!s.next()) return std::nullopt;
  }
  const std::size_t size = std::min(max, s.piece_size - s.piece_at);
  std::memcpy(out, s.bytes.data() + s.piece_at, size);
  s.piece_at += size;
  return size;
}

namespace {
std::atomic<std::uint64_t> save_count{0};
}  // namespace

std::uint64_t testing::saves() { return save_count.load(); }

namespace {

core::Result<SealedAhead> seal_text(core::SecureBuffer text, std::string_view password) {
  if (core::count_code_points(password) < kMinPasswordChars)
    return core::fail("Das App-Passwort braucht mindestens 8 Zeichen.");
  SealedAhead sealed{std::move(text), core::Secret(password), {}};
  auto envelope = seal_envelope(sealed.text.view(), password);
  if (!envelope) return core::fail(envelope.error());
  sealed.envelope = std::move(*envelope);
  return sealed;
}

}  // namespace

core::Result<SealedAhead> seal_ahead(const Data& data, std::string_view password) {
  return seal_text(to_json_text(data), password);
}

core::Status save(const fs::path& path, const Data& data, std::string_view password) {
  return save(path, data, password, nullptr);
}

core::Status save(const fs::path& path, const Data& data, std::string_view password, const SealedAhead* ahead) {
  core::SecureBuffer text = to_json_text(data);
  if (ahead && ahead->password.view() == password && ahead->text.view() == text.view()) {
    save_count.fetch_add(1);
    return write_durable(path, ahead->envelope);
  }
  auto sealed = seal_text(std::move(text), password);
  if (!sealed) return core::fail(sealed.error());
  save_count.fetch_add(1);
  return write_durable(path, sealed->envelope);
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
