#pragma once
// The key provider that frame and data-packet cryptors share: one ring of
// keys per participant (or one shared ring), ratcheting, failure counting,
// and the SIF trailer that marks frames the media server injects in clear.
//
// Keys interoperate with the browser SDK: a key given as raw bytes is HKDF
// material, a key given as a pass phrase is PBKDF2 material; the encryption
// key is derived from the material with the ratchet salt, and ratcheting
// derives 32 bytes of new material from the old one the same way.
//
// Thread-safe: cryptors read keys on the engine's frame threads while the
// owner sets keys from its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/e2ee/crypto.hpp"

namespace tavix::e2ee {

enum class KeyDerivation { Hkdf, Pbkdf2 };

struct KeyMaterial {
  Bytes bytes;
  KeyDerivation derivation = KeyDerivation::Hkdf;

  static KeyMaterial raw(Bytes key) { return {std::move(key), KeyDerivation::Hkdf}; }
  static KeyMaterial pass_phrase(std::string_view text) {
    return {Bytes(text.begin(), text.end()), KeyDerivation::Pbkdf2};
  }
};

// "LKFrameEncryptionKey", the browser SDK's salt.
Bytes default_ratchet_salt();

struct KeyProviderOptions {
  // One ring for every participant instead of one ring each.
  bool shared_key = true;
  Bytes ratchet_salt = default_ratchet_salt();
  // How many ratchet steps a failed decryption tries before giving up; 0
  // never ratchets on failure.
  int ratchet_window_size = 8;
  // A key index is given up (its frames dropped unread) after more than
  // this many failures in a row; negative never gives up.
  int failure_tolerance = 10;
  int key_ring_size = 16;   // 1 to 256
  int key_size_bits = 128;  // of the derived AES key: 128 or 256
};

// Material and the AES key derived from it. Immutable once made; cryptors
// compare them by identity to see whether another frame ratcheted first.
struct KeySet {
  KeyMaterial material;
  Bytes encryption_key;
};
using KeySetPtr = std::shared_ptr<const KeySet>;

// The derived key set, or none when derivation fails.
KeySetPtr derive_key_set(const KeyMaterial& material, const KeyProviderOptions& options);
// The next material of the chain (32 bytes, same derivation), or none.
std::optional<KeyMaterial> ratchet_material(const KeyMaterial& material, const KeyProviderOptions& options);

// The key ring of one participant (or the shared one).
class ParticipantKeys {
 public:
  explicit ParticipantKeys(KeyProviderOptions options);

  const KeyProviderOptions& options() const { return options_; }
  int ring_size() const { return options_.key_ring_size; }

  // Derives and stores the key at `index` (modulo the ring size), makes it
  // current and clears its failure count. False when derivation fails.
  bool set_key(int index, const KeyMaterial& material);
  // None when the slot is empty or `index` is outside the ring.
  KeySetPtr key_set(int index) const;
  int current_index() const;
  void set_current_index(int index);

  // Replaces the set at `index` only while it still is `expected` (another
  // frame may have set or ratcheted it meanwhile); then makes it current and
  // clears its failure count.
  bool replace_key_set(int index, const KeySetPtr& expected, KeySetPtr replacement);

  // Ratchets the key at `index` in place; the new material, or none when the
  // slot is empty or derivation fails.
  std::optional<Bytes> ratchet_key(int index);
  std::optional<Bytes> export_key(int index) const;

  void decryption_failure(int index);
  void decryption_success(int index);
  bool has_invalid_key(int index) const;

 private:
  bool valid_index(int index) const { return index >= 0 && index < options_.key_ring_size; }

  const KeyProviderOptions options_;
  mutable std::mutex mutex_;
  std::vector<KeySetPtr> ring_;  // guarded by mutex_
  std::vector<int> failures_;    // guarded by mutex_
  int current_ = 0;              // guarded by mutex_
};

class KeyProvider {
 public:
  // Options outside their ranges are brought into them (ring 1 to 256, key
  // size 128 or 256).
  explicit KeyProvider(KeyProviderOptions options = {});

  const KeyProviderOptions& options() const { return options_; }

  // The ring a cryptor of `participant_id` uses: the shared one in shared
  // mode, else the participant's own (made on first use).
  std::shared_ptr<ParticipantKeys> keys_for(const std::string& participant_id);

  bool set_shared_key(int index, const KeyMaterial& material);
  std::optional<Bytes> ratchet_shared_key(int index);
  std::optional<Bytes> export_shared_key(int index);
  bool set_key(const std::string& participant_id, int index, const KeyMaterial& material);
  std::optional<Bytes> ratchet_key(const std::string& participant_id, int index);
  std::optional<Bytes> export_key(const std::string& participant_id, int index);

  // The bytes the media server appends to frames it injects unencrypted;
  // empty (the default) recognises none.
  void set_sif_trailer(Bytes trailer);
  Bytes sif_trailer() const;

 private:
  const KeyProviderOptions options_;
  std::shared_ptr<ParticipantKeys> shared_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ParticipantKeys>> participants_;  // guarded by mutex_
  Bytes sif_trailer_;                                                     // guarded by mutex_
};

}  // namespace tavix::e2ee

namespace livekit_ffi {

// The core's shared handle to the key provider that its cryptors share.
class KeyProvider {
 public:
  static constexpr const char* kTypeName = "KeyProvider";

  explicit KeyProvider(std::shared_ptr<tavix::e2ee::KeyProvider> provider) : provider_(std::move(provider)) {}

  // The trailer from the server's join response.
  void set_sif_trailer(std::vector<uint8_t> trailer) { provider_->set_sif_trailer(std::move(trailer)); }

  const std::shared_ptr<tavix::e2ee::KeyProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<tavix::e2ee::KeyProvider> provider_;
};

}  // namespace livekit_ffi
