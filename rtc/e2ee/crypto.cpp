/*
 * Seals and opens buffers with AES-GCM and derives key bytes with HKDF and PBKDF2, keeping no
 * state between calls. Sealing and opening share start and add_aad, which must run in that order
 * before the payload goes in, and then differ in when they handle the tag. Both derivations
 * describe their inputs as an OSSL_PARAM list and hand it to derive. A failure inside OpenSSL
 * comes back as an empty optional, except in random_bytes, which checks for it instead.
 */
#include "rtc/e2ee/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "base/check.hpp"

namespace tavix::e2ee {
namespace {

constexpr std::size_t kTagLength = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key length alone picks the AES variant. Any other length gives null, which start turns into
// a failure before OpenSSL sees the key.
const EVP_CIPHER* gcm_for(std::size_t key_length) {
  switch (key_length) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// OpenSSL wants non-null pointers even for empty inputs.
const unsigned char* ptr(ByteView bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// Initialises in two steps because GCM assumes a 12-byte IV: the cipher is chosen first, then the
// IV length is set, and only then are key and IV loaded. Passing the IV in the first call would
// read it at the default length.
bool start(EVP_CIPHER_CTX* ctx, ByteView key, ByteView iv, bool encrypt) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (cipher == nullptr || iv.empty()) return false;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) return false;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1;
}

// A null output pointer makes OpenSSL authenticate the bytes without producing output. This has to
// happen after start and before any payload, and the opener must supply the same bytes or the tag
// will not verify.
bool add_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  if (aad.empty()) return true;
  int ignored = 0;
  return EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) == 1;
}

std::optional<Bytes> derive(const char* kdf_name, OSSL_PARAM* params, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched one can go at once,
  // whether or not the context was created.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::nullopt;
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

// The OSSL_PARAM constructors take non-const pointers even for inputs; the derivations just read
// through them.
void* mutable_ptr(ByteView bytes) { return const_cast<unsigned char*>(ptr(bytes)); }

}  // namespace

std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !start(ctx.get(), key, iv, true) || !add_aad(ctx.get(), aad)) return std::nullopt;
  Bytes out(plaintext.size() + kTagLength);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
  // GCM adds no padding, so 100 plaintext bytes give 100 ciphertext bytes and the tag lands at
  // offset 100 of a 116-byte result.
  TAVIX_CHECK(static_cast<std::size_t>(written + tail) == plaintext.size());
  // The tag exists only once the final step has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kTagLength) return std::nullopt;
  const std::size_t length = ciphertext_and_tag.size() - kTagLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !start(ctx.get(), key, iv, false) || !add_aad(ctx.get(), aad)) return std::nullopt;
  // An input of exactly 16 bytes is a bare tag: length is 0, the update is skipped, and a valid
  // tag yields an empty vector rather than none.
  Bytes out(length);
  int written = 0;
  if (length > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext_and_tag.data(), static_cast<int>(length)) != 1)
    return std::nullopt;
  // The expected tag must be in place before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength,
                          const_cast<uint8_t*>(ciphertext_and_tag.data() + length)) != 1)
    return std::nullopt;
  int tail = 0;
  // The decrypted bytes are already in out here but unauthenticated; they leave the function only
  // if this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
  return out;
}

std::optional<Bytes> hkdf_sha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length) {
  // A writable array, since the parameter takes char*; the size 0 passed with it means the
  // string's own length. The list stores pointers, so these locals must live until derive returns.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(key_material), key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return derive("HKDF", params, length);
}

std::optional<Bytes> pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations, std::size_t length) {
  char digest[] = "SHA256";
  // Widened because the parameter is built as a 64-bit integer and points at this variable.
  uint64_t iter = iterations;
  // WebCrypto accepts any password length, including short ones that the
  // SP 800-132 lower bounds of OpenSSL's default provider would refuse.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutable_ptr(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return derive("PBKDF2", params, length);
}

// A count of zero skips the generator and returns an empty vector.
Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  TAVIX_CHECK(count == 0 || RAND_bytes(out.data(), static_cast<int>(count)) == 1);
  return out;
}

}  // namespace tavix::e2ee
