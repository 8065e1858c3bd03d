#pragma once
// Cryptographic primitives: SHA-256, random bytes, base64, AES-256-GCM, Argon2id, UUIDs.
#include <cstddef>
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

std::string random_uuid_v4();  // 36 lower-case characters

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Canonical form only: correct padding, zero trailing bits, no other characters.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<SecureBuffer> base64_decode_secret(std::string_view text);

// Argon2id v1.3, 2 iterations, 19456 KiB, one lane, 32-byte key; absent on failure.
std::optional<SecureBuffer> derive_key(std::string_view password, std::string_view salt);

// AES-256-GCM: the output is ciphertext followed by the 16-byte tag.
std::optional<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain,
                                std::string_view associated = {});
// Answers the plaintext, or absent when the tag does not verify.
std::optional<SecureBuffer> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                 std::string_view associated = {});

}  // namespace core::crypto
