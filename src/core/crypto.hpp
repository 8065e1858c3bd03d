#pragma once
// Cryptographic primitives: SHA-256, random bytes, base64, AES-256-GCM, Argon2id, UUIDs.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace core::crypto {

// Must run once before any other routine here (libsodium set-up); safe to call again.
void init();

std::string sha256(std::string_view bytes);       // 32 raw bytes
std::string sha256_hex(std::string_view bytes);   // 64 lower-case hex digits

// Cryptographically secure random bytes; absent when the generator fails.
std::optional<std::string> random_bytes(std::size_t count);

// A version 4 UUID from 16 secure random bytes, hyphenated, 36 lower-case characters; absent
// when the generator fails.
std::optional<std::string> uuid_v4();
// The same; throws std::runtime_error when the generator fails.
std::string random_uuid_v4();

namespace testing {
// From now on `succeed` more UUIDs are made and every later one fails, as if the generator
// broke; absent restores the generator. Tests only.
void set_uuid_failure(std::optional<std::size_t> succeed);
}  // namespace testing

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Canonical form only: correct padding, zero trailing bits, no other characters.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<SecureBuffer> base64_decode_secret(std::string_view text);

// Base64 of large texts in pieces, table-driven (for bytes that are not secret themselves, such
// as ciphertext). Appends the standard form of `bytes` to `out`; a piece whose size is a multiple
// of 3 needs no padding, so consecutive pieces join into one text.
void base64_append(std::string& out, std::string_view bytes);
// Decodes one canonical base64 text (padding only at its end, zero trailing bits) into `out`,
// which holds at least text.size() / 4 * 3 bytes; answers the number of bytes, absent when the
// text is not canonical base64.
std::optional<std::size_t> base64_decode_into(std::string_view text, char* out);

// Argon2id v1.3, 2 iterations, 19456 KiB, one lane, 32-byte key; absent on failure.
std::optional<SecureBuffer> derive_key(std::string_view password, std::string_view salt);

// AES-256-GCM: the output is ciphertext followed by the 16-byte tag.
std::optional<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain,
                                std::string_view associated = {});
// Answers the plaintext, or absent when the tag does not verify.
std::optional<SecureBuffer> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                 std::string_view associated = {});

// AES-256-GCM over a text that comes in pieces, without associated data. Encrypting ends with
// the tag; decrypting ends by checking it, and its output is untrusted until then.
class GcmStream {
 public:
  static constexpr std::size_t kTagSize = 16;
  // Absent when the key is not 32 bytes, the nonce not 12, or the cipher cannot be set up.
  static std::optional<GcmStream> encrypt(std::string_view key, std::string_view nonce);
  static std::optional<GcmStream> decrypt(std::string_view key, std::string_view nonce);
  // Processes `size` bytes of `in` into `out` (which may be `in`).
  bool update(const char* in, std::size_t size, char* out);
  // Encrypting: writes the 16-byte tag.
  bool finish(char* tag);
  // Decrypting: true when the 16-byte tag verifies.
  bool verify(const char* tag);

 private:
  struct Context;
  struct Free {
    void operator()(Context* context) const;
  };
  GcmStream(std::unique_ptr<Context, Free> context, bool encrypting)
      : context_(std::move(context)), encrypting_(encrypting) {}
  std::unique_ptr<Context, Free> context_;
  bool encrypting_ = false;
};

}  // namespace core::crypto
