/*
 * Holds the media keys in rings of slots, one ring per participant or a single shared one, and
 * derives, ratchets and exports them. KeyProvider picks the ring through keys_for and hands the
 * work to ParticipantKeys, which guards its slots, current index and failure counts with its own
 * mutex. Key sets are immutable and replaced whole, so a reader can go on using one it fetched
 * after the slot has changed. Derivation runs outside the locks, and results are stored
 * afterwards.
 */
#include "rtc/e2ee/key_provider.hpp"

#include <algorithm>

namespace tavix::e2ee {
namespace {

// Part of the derivation itself: another count turns the same material into different keys, so
// every party must use the same one.
constexpr uint32_t kPbkdf2Iterations = 100'000;
// WebCrypto's HKDF parameters here carry 128 zero bytes of info.
const Bytes kHkdfInfo(128, 0);

std::optional<Bytes> derive_bits(const KeyMaterial& material, ByteView salt, std::size_t length) {
  switch (material.derivation) {
    case KeyDerivation::Hkdf: return hkdf_sha256(material.bytes, salt, kHkdfInfo, length);
    case KeyDerivation::Pbkdf2: return pbkdf2_sha256(material.bytes, salt, kPbkdf2Iterations, length);
  }
  return std::nullopt;
}

KeyProviderOptions normalised(KeyProviderOptions options) {
  // At least one slot keeps the modulo in set_key from dividing by zero, and 256 is as many as the
  // one-byte key index in a frame can address.
  options.key_ring_size = std::clamp(options.key_ring_size, 1, 256);
  if (options.key_size_bits != 256) options.key_size_bits = 128;
  options.ratchet_window_size = std::max(options.ratchet_window_size, 0);
  return options;
}

}  // namespace

Bytes default_ratchet_salt() {
  static constexpr std::string_view kSalt = "LKFrameEncryptionKey";
  return Bytes(kSalt.begin(), kSalt.end());
}

KeySetPtr derive_key_set(const KeyMaterial& material, const KeyProviderOptions& options) {
  auto key = derive_bits(material, options.ratchet_salt, static_cast<std::size_t>(options.key_size_bits / 8));
  if (!key) return nullptr;
  // The material is kept beside the derived key because ratchet_key and export_key start from it,
  // not from the key.
  return std::make_shared<const KeySet>(KeySet{material, std::move(*key)});
}

std::optional<KeyMaterial> ratchet_material(const KeyMaterial& material, const KeyProviderOptions& options) {
  // The next material is 32 bytes whatever the key size, and keeps its derivation kind so the
  // chain can go on the same way.
  auto next = derive_bits(material, options.ratchet_salt, 32);
  if (!next) return std::nullopt;
  return KeyMaterial{std::move(*next), material.derivation};
}

// The ring and the failure counts are sized from the normalised options_, so options_ has to be
// declared before both in the class.
ParticipantKeys::ParticipantKeys(KeyProviderOptions options)
    : options_(normalised(std::move(options))),
      ring_(static_cast<std::size_t>(options_.key_ring_size)),
      failures_(static_cast<std::size_t>(options_.key_ring_size), 0) {}

bool ParticipantKeys::set_key(int index, const KeyMaterial& material) {
  auto key_set = derive_key_set(material, options_);
  if (!key_set) return false;
  // Wraps any index into the ring, negative ones too: with 16 slots, 17 lands in 1 and -1 in 15.
  // The other methods reject what valid_index refuses instead of wrapping.
  const int slot = ((index % ring_size()) + ring_size()) % ring_size();
  std::lock_guard lock(mutex_);
  ring_[slot] = std::move(key_set);
  current_ = slot;
  failures_[slot] = 0;
  return true;
}

KeySetPtr ParticipantKeys::key_set(int index) const {
  if (!valid_index(index)) return nullptr;
  std::lock_guard lock(mutex_);
  return ring_[index];
}

int ParticipantKeys::current_index() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void ParticipantKeys::set_current_index(int index) {
  if (!valid_index(index)) return;
  std::lock_guard lock(mutex_);
  current_ = index;
  failures_[index] = 0;
}

bool ParticipantKeys::replace_key_set(int index, const KeySetPtr& expected, KeySetPtr replacement) {
  if (!valid_index(index)) return false;
  std::lock_guard lock(mutex_);
  // Compares pointers, not contents: the swap happens only if the slot still holds the set the
  // caller started from. As the caller keeps that set alive, its address cannot be reused by a
  // newer one.
  if (ring_[index] != expected) return false;
  ring_[index] = std::move(replacement);
  current_ = index;
  failures_[index] = 0;
  return true;
}

std::optional<Bytes> ParticipantKeys::ratchet_key(int index) {
  auto current = key_set(index);
  if (!current) return std::nullopt;
  auto material = ratchet_material(current->material, options_);
  if (!material) return std::nullopt;
  auto next = derive_key_set(*material, options_);
  if (!next) return std::nullopt;
  // Lost to a concurrent change: that change wins, and the caller still
  // learns the chain step it asked for.
  replace_key_set(index, current, next);
  return material->bytes;
}

std::optional<Bytes> ParticipantKeys::export_key(int index) const {
  auto current = key_set(index);
  if (!current) return std::nullopt;
  return current->material.bytes;
}

void ParticipantKeys::decryption_failure(int index) {
  if (options_.failure_tolerance < 0 || !valid_index(index)) return;
  std::lock_guard lock(mutex_);
  ++failures_[index];
}

void ParticipantKeys::decryption_success(int index) {
  if (!valid_index(index)) return;
  std::lock_guard lock(mutex_);
  failures_[index] = 0;
}

bool ParticipantKeys::has_invalid_key(int index) const {
  if (options_.failure_tolerance < 0 || !valid_index(index)) return false;
  std::lock_guard lock(mutex_);
  // The count must exceed the tolerance, so with 10 the eleventh failure in a row marks the key
  // invalid. A success, a new key or selecting the slot again resets it; a negative tolerance
  // turns counting off.
  return failures_[index] > options_.failure_tolerance;
}

KeyProvider::KeyProvider(KeyProviderOptions options)
    : options_(normalised(std::move(options))), shared_(std::make_shared<ParticipantKeys>(options_)) {}

// With a shared key the participant id is ignored and everyone gets the same ring. Otherwise the
// first request creates an empty ring, even when it comes from ratchet_key or export_key, which
// then return none.
std::shared_ptr<ParticipantKeys> KeyProvider::keys_for(const std::string& participant_id) {
  if (options_.shared_key) return shared_;
  std::lock_guard lock(mutex_);
  auto& keys = participants_[participant_id];
  if (!keys) keys = std::make_shared<ParticipantKeys>(options_);
  return keys;
}

bool KeyProvider::set_shared_key(int index, const KeyMaterial& material) { return shared_->set_key(index, material); }
std::optional<Bytes> KeyProvider::ratchet_shared_key(int index) { return shared_->ratchet_key(index); }
std::optional<Bytes> KeyProvider::export_shared_key(int index) { return shared_->export_key(index); }

bool KeyProvider::set_key(const std::string& participant_id, int index, const KeyMaterial& material) {
  return keys_for(participant_id)->set_key(index, material);
}
std::optional<Bytes> KeyProvider::ratchet_key(const std::string& participant_id, int index) {
  return keys_for(participant_id)->ratchet_key(index);
}
std::optional<Bytes> KeyProvider::export_key(const std::string& participant_id, int index) {
  return keys_for(participant_id)->export_key(index);
}

void KeyProvider::set_sif_trailer(Bytes trailer) {
  std::lock_guard lock(mutex_);
  sif_trailer_ = std::move(trailer);
}

Bytes KeyProvider::sif_trailer() const {
  std::lock_guard lock(mutex_);
  return sif_trailer_;
}

}  // namespace tavix::e2ee
