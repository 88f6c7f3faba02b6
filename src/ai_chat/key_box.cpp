/*
 * Encrypts a short secret under a random key that is held by one of several keepers, tried in
 * order. Encryption takes the first keeper that yields a key or accepts a new one; decryption
 * tries the key of each keeper in turn, because an earlier box may have been made while a
 * preferred keeper was out of reach. No key stays in memory between calls, so each call loads it
 * again.
 */
#include "ai_chat/key_box.hpp"

#include <sodium.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/check.hpp"
#include "platform/secret_service/secret_service.hpp"

namespace tavix::ai_chat {

namespace {

constexpr std::string_view kSecretName = "ai-chat-key";

// A kept key that is not exactly a box key counts as none: a box made with
// it could not be opened with the right one.
std::optional<std::string> as_box_key(std::string_view text) {
  // The length is checked after decoding: 32 bytes of key are 44 characters of Base64. A rejected
  // key reads as "no key yet", so the next `protect` saves a fresh one in its place.
  auto key = base64_decode(text);
  if (!key || key->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return key;
}

class SecretServiceKeeper final : public BoxKeyKeeper {
 public:
  Result<std::optional<std::string>> load() override {
    auto found = platform::secret_service::lookup(kSecretName);
    if (!found) return fail(found.error());
    // Success with nothing inside, unlike the failure above: `protect` writes a new key on the
    // first and moves to the next keeper on the second.
    if (!*found) return std::optional<std::string>{};
    return as_box_key(**found);
  }
  Result<void> save(std::string_view key) override {
    return platform::secret_service::store(kSecretName, "Tavix assistant key protection", base64_encode(key));
  }
};

class KeyFileKeeper final : public BoxKeyKeeper {
 public:
  explicit KeyFileKeeper(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::optional<std::string>> load() override {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return std::optional<std::string>{};
    auto text = read_file(path_);
    if (!text) return fail(text.error());
    return as_box_key(*text);
  }
  Result<void> save(std::string_view key) override {
    AtomicWriteOptions options;
    options.file_mode = 0600;
    return write_file_atomic(path_, base64_encode(key), options);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<BoxKeyKeeper> secret_service_keeper() { return std::make_shared<SecretServiceKeeper>(); }

std::shared_ptr<BoxKeyKeeper> key_file_keeper(std::filesystem::path path) {
  return std::make_shared<KeyFileKeeper>(std::move(path));
}

KeyBox::KeyBox(std::vector<std::shared_ptr<BoxKeyKeeper>> keepers) : keepers_(std::move(keepers)) {
  // Idempotent and thread-safe; picks the random source. It fails only
  // when no random source exists, and then no key can be made.
  TAVIX_CHECK(sodium_init() >= 0);
}

Result<std::string> KeyBox::protect(std::string_view plain) {
  std::string key;
  std::string reasons;
  for (const auto& keeper : keepers_) {
    auto kept = keeper->load();
    // A key already kept is reused, so boxes made with it earlier still open.
    if (kept && *kept) {
      key = **kept;
      break;
    }
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    // A keeper that cannot be read is not written either: it may hold the
    // key of boxes already stored.
    auto saved = kept ? keeper->save(fresh) : Result<void>(fail(kept.error()));
    if (saved) {
      key = std::move(fresh);
      break;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += saved.error();
  }
  if (key.empty()) return fail("protect api key: no place to keep the protection key (" + reasons + ")");

  // Layout: 24 bytes of nonce, 16 of authentication tag, then the ciphertext, as long as the plain
  // text. A 39-byte secret gives 79 bytes, or 108 characters of Base64.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A new random nonce for each box, since the key is reused and a nonce must not repeat under one
  // key. It is no secret and travels in front of the box.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  return base64_encode(out);
}

std::optional<std::string> KeyBox::unprotect(std::string_view protected_text) {
  auto bytes = base64_decode(protected_text);
  // Keeps the subtractions below from wrapping around. Exactly 40 bytes is allowed: that is the
  // box of an empty text.
  if (!bytes || bytes->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t box_size = bytes->size() - crypto_secretbox_NONCEBYTES;
  for (const auto& keeper : keepers_) {
    auto kept = keeper->load();
    if (!kept || !*kept) continue;
    std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified before anything is returned, so a wrong key or altered text yields a
    // nonzero result and the next keeper gets its turn.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_size, nonce,
                                   reinterpret_cast<const unsigned char*>((*kept)->data())) == 0)
      return plain;
  }
  return std::nullopt;
}

std::shared_ptr<KeyBox> default_key_box(const std::filesystem::path& app_data_dir) {
  return std::make_shared<KeyBox>(std::vector<std::shared_ptr<BoxKeyKeeper>>{
      secret_service_keeper(), key_file_keeper(app_data_dir / std::string(kKeyFileName))});
}

}  // namespace tavix::ai_chat
