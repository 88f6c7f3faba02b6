#pragma once
// The cipher and key-derivation steps of end-to-end encryption, over
// OpenSSL's libcrypto. The derivations match what the browser SDK asks of
// WebCrypto, so keys derived here and there agree byte for byte:
// HKDF-SHA-256 (extract and expand) and PBKDF2-HMAC-SHA-256.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavix::e2ee {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// AES-GCM with a 16-byte tag appended to the ciphertext (the WebCrypto
// form). `key` is 16 or 32 bytes. None when OpenSSL refuses the key or IV.
std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
// None when the tag does not verify (wrong key, tampered bytes) or the input
// is shorter than the tag.
std::optional<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext_and_tag);

// `length` output bytes; none only when OpenSSL fails.
std::optional<Bytes> hkdf_sha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length);
std::optional<Bytes> pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations, std::size_t length);

// Bytes from OpenSSL's cryptographic generator.
Bytes random_bytes(std::size_t count);

}  // namespace tavix::e2ee
