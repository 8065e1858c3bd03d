/*
 * Wraps libsodium and OpenSSL for hashing, random values, base64, password-derived keys and
 * AES-256-GCM, and adds its own base64 code for appending to a string and decoding into a caller's
 * buffer. seal and open handle whole messages with the tag behind the ciphertext, while GcmStream
 * works through caller buffers piece by piece and hands the tag over separately. Failures come
 * back as nullopt or false, but init, sha256 and random_uuid_v4 throw. The functions here that
 * call libsodium run init first.
 */
#include "core/crypto.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <mutex>

#include "core/text.hpp"

namespace core::crypto {
namespace {
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// The full GCM tag length. A sealed message is this much longer than its plain text; the nonce is
// not part of it.
constexpr std::size_t kTagSize = 16;
}  // namespace

void init() {
  // If the lambda throws, call_once leaves the flag unset and the next caller tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init answers 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    // The first initialisation decides: OpenSSL must not clean up at exit under running workers.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // The length is passed explicitly because a raw digest may contain zero bytes. SHA-256 fills 32
  // of the buffer's bytes.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::optional<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::nullopt;
  return out;
}

namespace {
std::mutex& uuid_failure_mutex() {
  static std::mutex m;
  return m;
}
// Empty means the seam is off. A number is how many more UUIDs may succeed before each further one
// fails.
std::optional<std::size_t>& uuid_failure() {
  static std::optional<std::size_t> succeed;
  return succeed;
}
// False when the test seam says the generator has broken.
bool uuid_source_works() {
  std::lock_guard held(uuid_failure_mutex());
  std::optional<std::size_t>& left = uuid_failure();
  if (!left) return true;
  if (*left == 0) return false;
  // Set to 2, the count goes to 1 and then 0 over two successful calls; the third call fails and
  // so do later ones until the seam is set again.
  --*left;
  return true;
}
}  // namespace

namespace testing {
void set_uuid_failure(std::optional<std::size_t> succeed) {
  std::lock_guard held(uuid_failure_mutex());
  uuid_failure() = succeed;
}
}  // namespace testing

std::optional<std::string> uuid_v4() {
  if (!uuid_source_works()) return std::nullopt;
  auto bytes = random_bytes(16);
  if (!bytes) return std::nullopt;
  auto& b = *bytes;
  // Puts version 4 in the high nibble and keeps the low one: 0xA7 becomes 0x07, then 0x47.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Sets the two top bits to the binary variant 10: 0xFF becomes 0x3F, then 0xBF. The digit at
  // this place is therefore 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = to_hex(b);
  // Cuts the 32 hex digits into 8-4-4-4-12, which makes 36 characters with the hyphens.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

std::string random_uuid_v4() {
  auto uuid = uuid_v4();
  if (!uuid) throw std::runtime_error("random generator failed");
  return std::move(*uuid);
}

std::string base64_encode(std::string_view bytes) {
  init();
  // The length includes the NUL that sodium_bin2base64 writes: 5 bytes need 8 characters and the
  // NUL, 9 in all.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

namespace {
// A template so that a secret is decoded straight into its SecureBuffer and never passes through
// an ordinary string.
template <class Buffer>
bool decode_into(std::string_view text, Buffer& out) {
  init();
  // Padding is required: "TQ==" passes this test and "TQ" does not.
  if (text.size() % 4 != 0) return false;
  // libsodium's decoder takes some bytes above 0x7F for alphabet characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  // An upper bound, cut to the real length below. The extra byte means that even empty text has a
  // buffer to point at.
  out.resize(text.size() / 4 * 3 + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Because an end pointer is passed, the decoder does not report a stop at a foreign character as
  // an error. Text left over has to be caught here.
  if (end != text.data() + text.size()) return false;
  out.resize(length);
  return true;
}
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<SecureBuffer> base64_decode_secret(std::string_view text) {
  SecureBuffer out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 64 for '=', 255 for anything else.
constexpr std::array<unsigned char, 256> kDecode = [] {
  std::array<unsigned char, 256> table{};
  table.fill(255);
  for (unsigned i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  table['='] = 64;
  return table;
}();

// A character's six bits already in their place among the three bytes of its group, as they
// lie in memory read as a little-endian word, for the character at `slot` 0..3 of the group;
// bit 24 for anything outside the alphabet ('=' included). One group is then four lookups
// ORed together, checked once.
template <int Slot>
constexpr std::array<std::uint32_t, 256> kPlaced = [] {
  std::array<std::uint32_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned v = kDecode[c];
    if (v >= 64) {
      table[c] = 1u << 24;
      continue;
    }
    const unsigned group = v << (18 - 6 * Slot);  // the group's 24 bits, first byte highest
    // Swaps the first and third bytes for a little-endian store. "TWFu" gives the group 0x4D616E;
    // the placed word is 0x6E614D, so memory receives 0x4D, 0x61, 0x6E, which is "Man".
    table[c] = ((group >> 16) & 0xFF) | (group & 0xFF00) | ((group & 0xFF) << 16);
  }
  return table;
}();

#if defined(__x86_64__)
// 32 characters (eight full groups) at a time with AVX2, where the processor has it: each
// character's class looked up by its two nibbles (any byte outside the alphabet, '=' included,
// fails), its value by a per-class offset, then the groups' bits packed into 24 bytes. The store
// writes 32: the caller leaves room for 8 more bytes, which later groups overwrite.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t blocks,
                                                               char* out, bool& bad) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t b = 0;
  for (; b < blocks; ++b, in += 32, out += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // The shift works on 32-bit words and drags in bits from the neighbouring byte; the mask
    // removes them and keeps the value a valid table index.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i lo = _mm256_and_si256(chars, nibble);
    const __m256i class_lo = _mm256_shuffle_epi8(lut_lo, lo);
    const __m256i class_hi = _mm256_shuffle_epi8(lut_hi, hi);
    // A character is refused when its two table entries share a bit. For 'A' (0x41) they are 0x11
    // and 0x04, which share none; for '=' (0x3D) they are 0x1B and 0x02, which do. One such
    // character among the 32 stops the loop.
    if (!_mm256_testz_si256(class_lo, class_hi)) {
      bad = true;
      break;
    }
    // The high nibble picks the offset, and '/' is moved one entry down because it shares its
    // nibble with '+'. 'A' is 65 - 65 = 0, '+' is 43 + 19 = 62 and '/' is 47 + 16 = 63.
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), hi));
    const __m256i values = _mm256_add_epi8(chars, roll);
    // Joins neighbours as first * 64 + second. The largest result, 63 * 64 + 63 = 4095, fits a
    // signed 16-bit lane without saturating.
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    // Joins two 12-bit pairs as first * 4096 + second. For "TWFu" the pairs are 1238 and 366,
    // which give 0x4D616E.
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    // The shuffle reverses each group's three bytes and packs 12 to the front of each 128-bit
    // lane, which it cannot cross. The permutation then closes the 4-byte gap between the lanes,
    // leaving 24 data bytes followed by 8 zero bytes.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return b;
}

bool have_avx2() {
  // The processor is asked once; later calls reuse the answer.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

// `bytes` must not point into `out`, because the resize may move the string's storage.
void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 = 2 groups, so 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    // Missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, so "TQ"
    // and two padding signs.
    const unsigned v = (unsigned(in[i]) << 16) | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

// `out` needs room for three bytes per group of four characters, even if padding makes the result
// shorter. After a nullopt it may already hold part of the output.
std::optional<std::size_t> base64_decode_into(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t groups = text.size() / 4;
  std::size_t written = 0;
  // Every group but the last is four alphabet characters.
  const std::size_t full = groups ? groups - 1 : 0;
  std::size_t g = 0;
#if defined(__x86_64__)
  // Blocks of eight groups while at least three more follow, whose bytes cover the 8 extra
  // the block store writes.
  if (full >= 11 && have_avx2()) {
    bool bad = false;
    // With 11 full groups this is one block: it stores 32 bytes, of which 24 count, and the three
    // groups left write 9 more over the surplus 8. Fewer than 11 would give no block at all.
    const std::size_t blocks = (full - 3) / 8;
    const std::size_t done = decode_blocks_avx2(in, blocks, out, bad);
    if (bad) return std::nullopt;
    // Groups, input and output advance together so that the loops below go on exactly behind the
    // last block.
    g = done * 8;
    in += done * 32;
    written = done * 24;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes stored for three: the fourth is the next group's first, written after it
    // (the last group, below, writes at least one byte).
    for (; g < full; ++g, in += 4, written += 3) {
      const std::uint32_t w = kPlaced<0>[in[0]] | kPlaced<1>[in[1]] | kPlaced<2>[in[2]] | kPlaced<3>[in[3]];
      // The lookups leave bits 0 to 23 to the data, so a set bit above them means that one of the
      // four characters was invalid.
      if (w >> 24) return std::nullopt;
      std::memcpy(out + written, &w, 4);
    }
  }
  // Does the full groups on big-endian machines. On little-endian ones g has already reached full
  // and the loop does not run.
  for (; g < full; ++g, in += 4) {
    const unsigned a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    // Values up to 63 have neither of the top two bits, whereas 64 and 255 have at least one, so
    // '=' is refused in any group before the last.
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    out[written] = static_cast<char>(v >> 16);
    out[written + 1] = static_cast<char>(v >> 8);
    out[written + 2] = static_cast<char>(v);
    written += 3;
  }
  // Empty text is valid and decodes to zero bytes; it has no last group to read.
  if (!groups) return written;
  const unsigned a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
  if ((a | b) >= 64) return std::nullopt;
  if (c == 64) {  // "xx=="
    // The second character's low four bits belong to no byte and must be zero. "TQ==" passes since
    // Q is 16, but "TR==" fails since R is 17. This leaves one accepted spelling for each result.
    if (d != 64 || (b & 15)) return std::nullopt;
    out[written++] = static_cast<char>((a << 2) | (b >> 4));
  } else if (d == 64) {  // "xxx="
    // Here two bits are left over: "TWE=" passes with E as 4, and "TWF=" fails with F as 5.
    if (c >= 64 || (c & 3)) return std::nullopt;
    const unsigned v = (a << 18) | (b << 12) | (c << 6);
    out[written++] = static_cast<char>(v >> 16);
    out[written++] = static_cast<char>(v >> 8);
  } else {
    if (c >= 64 || d >= 64) return std::nullopt;
    const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    out[written++] = static_cast<char>(v >> 16);
    out[written++] = static_cast<char>(v >> 8);
    out[written++] = static_cast<char>(v);
  }
  return written;
}

// Argon2id with 2 passes over 19456 KiB (19 MiB). These numbers are part of the result: with
// others the same password and salt give another key, and data sealed under the old one no longer
// opens. A salt of the wrong length is refused, and a failed derivation gives nullopt.
std::optional<SecureBuffer> derive_key(std::string_view password, std::string_view salt) {
  init();
  if (salt.size() != crypto_pwhash_SALTBYTES) return std::nullopt;
  SecureBuffer key;
  key.resize(32);
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(key.data()), key.size(), password.data(), password.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), 2, 19456u * 1024u,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  return key;
}

// The caller chooses the nonce and must not use one twice with the same key, since GCM loses its
// protection then. The result is the ciphertext with the tag appended.
std::optional<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain,
                                std::string_view associated) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The order matters: first the cipher, then the nonce length, and only then the key and the
  // nonce read with that length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return std::nullopt;
  int length = 0;
  // With no output buffer the bytes go into the tag only. They are not stored in the result, so
  // open must be given the same ones.
  if (!associated.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1)
    return std::nullopt;
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  // EVP lengths are ints: feed large inputs in slices.
  std::size_t done = 0;
  while (done < plain.size()) {
    int slice = static_cast<int>(std::min<std::size_t>(plain.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(ctx.get(), o + written, &length,
                          reinterpret_cast<const unsigned char*>(plain.data() + done), slice) != 1)
      return std::nullopt;
    written += length;
    done += static_cast<std::size_t>(slice);
  }
  // The tag exists only after the final step, so it is fetched afterwards and written directly
  // behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &length) != 1) return std::nullopt;
  written += length;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + written) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written) + kTagSize);
  return out;
}

std::optional<SecureBuffer> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                 std::string_view associated) {
  // The size check keeps the subtraction below from wrapping. Exactly 16 bytes is a valid sealed
  // message with an empty plain text.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagSize) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return std::nullopt;
  int length = 0;
  if (!associated.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1)
    return std::nullopt;
  std::size_t body = sealed.size() - kTagSize;
  SecureBuffer out;
  // Spare room of one block for the final call; the last resize cuts it off.
  out.resize(body + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  std::size_t done = 0;
  while (done < body) {
    int slice = static_cast<int>(std::min<std::size_t>(body - done, 1 << 30));
    if (EVP_DecryptUpdate(ctx.get(), o + written, &length,
                          reinterpret_cast<const unsigned char*>(sealed.data() + done), slice) != 1)
      return std::nullopt;
    written += length;
    done += static_cast<std::size_t>(slice);
  }
  // A copy, because the control call takes a pointer to writable memory and `sealed` is read-only.
  std::string tag(sealed.substr(body));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  // This is where the tag is compared. A wrong key, nonce or associated data, or a changed byte,
  // fails here, and the text decrypted so far is dropped instead of returned.
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &length) != 1) return std::nullopt;
  written += length;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct GcmStream::Context {
  EVP_CIPHER_CTX* ctx = nullptr;
};

// Context has no destructor of its own for the OpenSSL object, so both are freed here, the inner
// one first.
void GcmStream::Free::operator()(Context* context) const {
  if (!context) return;
  EVP_CIPHER_CTX_free(context->ctx);
  delete context;
}

namespace {
// Gives an empty pointer for a wrong key or nonce size and for a failed setup, so callers have one
// test to make.
std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm_context(std::string_view key, std::string_view nonce,
                                                                            bool encrypting) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(nullptr, &EVP_CIPHER_CTX_free);
  if (key.size() != 32 || nonce.size() != 12) return ctx;
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const int ok = encrypting ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                            : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      (encrypting ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)
                  : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)) != 1)
    ctx.reset();
  return ctx;
}
}  // namespace

std::optional<GcmStream> GcmStream::encrypt(std::string_view key, std::string_view nonce) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) return std::nullopt;
  // release hands the OpenSSL context to the new Context, and from then on Free is what frees it.
  return GcmStream(std::unique_ptr<Context, Free>(new Context{ctx.release()}), true);
}

std::optional<GcmStream> GcmStream::decrypt(std::string_view key, std::string_view nonce) {
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::nullopt;
  return GcmStream(std::unique_ptr<Context, Free>(new Context{ctx.release()}), false);
}

// `out` needs room for `size` bytes. When decrypting, those bytes are not yet authenticated: they
// may be relied on only after verify has returned true.
bool GcmStream::update(const char* in, std::size_t size, char* out) {
  // EVP lengths are ints: large inputs go in slices.
  while (size) {
    const int slice = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    int length = 0;
    const auto* i = reinterpret_cast<const unsigned char*>(in);
    auto* o = reinterpret_cast<unsigned char*>(out);
    const int ok = encrypting_ ? EVP_EncryptUpdate(context_->ctx, o, &length, i, slice)
                               : EVP_DecryptUpdate(context_->ctx, o, &length, i, slice);
    if (ok != 1 || length != slice) return false;  // GCM is a stream mode: nothing is held back
    in += slice;
    out += slice;
    size -= static_cast<std::size_t>(slice);
  }
  return true;
}

// For encrypting streams only, once the last update is done. `tag` must have room for 16 bytes.
bool GcmStream::finish(char* tag) {
  if (!encrypting_) return false;
  unsigned char rest[16];
  int length = 0;
  if (EVP_EncryptFinal_ex(context_->ctx, rest, &length) != 1 || length != 0) return false;
  return EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

// For decrypting streams only, after all ciphertext has gone through update. `tag` must point at
// 16 bytes, and true means they match the data.
bool GcmStream::verify(const char* tag) {
  if (encrypting_) return false;
  unsigned char copy[kTagSize];
  std::memcpy(copy, tag, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, copy) != 1) return false;
  unsigned char rest[16];
  int length = 0;
  return EVP_DecryptFinal_ex(context_->ctx, rest, &length) == 1 && length == 0;
}

}  // namespace core::crypto
