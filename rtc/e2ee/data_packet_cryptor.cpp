/*
 * Encrypts and decrypts single data packets, first in a core class and then in a bridge class of
 * the same name that wraps it. Both directions look up the participant's key set by index and fail
 * early when the slot is empty. The send counter is the state that encrypt changes here; decrypt
 * may advance a key slot through open_with_ratchet. The bridge methods convert between the two
 * EncryptedPacket records and prefix the error text.
 */
#include "rtc/e2ee/data_packet_cryptor.hpp"

#include <chrono>

namespace tavix::e2ee {
namespace {

// Writes big-endian, so 0x01020304 becomes the bytes 01 02 03 04. The caller must leave four bytes
// of room from at.
void put_u32(Bytes& out, std::size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value >> 24);
  out[at + 1] = static_cast<uint8_t>(value >> 16);
  out[at + 2] = static_cast<uint8_t>(value >> 8);
  out[at + 3] = static_cast<uint8_t>(value);
}

// Keeps the low 32 bits of a monotonic clock, so the value wraps after about 49.7 days and says
// nothing about the time of day.
uint32_t clock_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

DataPacketCryptor::DataPacketCryptor(EncryptionAlgorithm algorithm, std::shared_ptr<KeyProvider> key_provider)
    : algorithm_(algorithm), key_provider_(std::move(key_provider)) {}

tavix::Result<EncryptedPacket> DataPacketCryptor::encrypt(const std::string& participant_id, uint8_t key_index,
                                                          ByteView payload) {
  auto keys = key_provider_->keys_for(participant_id);
  const KeySetPtr key_set = keys->key_set(key_index);
  if (!key_set) return tavix::fail("no key at index " + std::to_string(key_index));
  Bytes iv = random_bytes(kIvLength);
  const uint32_t now = clock_ms();
  put_u32(iv, 4, now);
  // The first four bytes stay random. With now at 1000 and three packets sent before, bytes 4 to 7
  // hold 1000 and bytes 8 to 11 hold 997; the atomic counter separates packets made within one
  // millisecond, even from several threads. The subtraction is unsigned and wraps.
  put_u32(iv, 8, now - (send_count_.fetch_add(1) % 0xffff));
  auto ciphertext = seal(algorithm_, key_set->encryption_key, iv, {}, payload);
  if (!ciphertext) return tavix::fail("the cipher refused the packet");
  return EncryptedPacket{std::move(*ciphertext), std::move(iv), key_index};
}

tavix::Result<Bytes> DataPacketCryptor::decrypt(const std::string& participant_id, const EncryptedPacket& packet) {
  auto keys = key_provider_->keys_for(participant_id);
  const KeySetPtr key_set = keys->key_set(packet.key_index);
  if (!key_set) return tavix::fail("no key at index " + std::to_string(packet.key_index));
  // The lambda lets the ratchet loop retry the same packet under successive keys. If a ratcheted
  // key opens it, the loop tries to store that key in the slot, so later packets can open at the
  // first attempt.
  auto opened = open_with_ratchet(*keys, packet.key_index, key_set,
                                  [&](ByteView key) { return open(algorithm_, key, packet.iv, {}, packet.data); });
  // Also reached when the algorithm is not implemented or the IV is refused, since those attempts
  // fail like a wrong key.
  if (!opened) return tavix::fail("no valid key at index " + std::to_string(packet.key_index));
  return std::move(opened->plaintext);
}

}  // namespace tavix::e2ee

namespace livekit_ffi {

Fallible<EncryptedPacket> DataPacketCryptor::encrypt(const std::string& participant_id, uint32_t key_index,
                                                     const std::vector<uint8_t>& payload) {
  auto packet = cryptor_->encrypt(participant_id, static_cast<uint8_t>(key_index), payload);
  if (!packet) return failure("Failed to encrypt data packet: " + packet.error());
  return EncryptedPacket{std::move(packet->data), std::move(packet->iv), packet->key_index};
}

Fallible<std::vector<uint8_t>> DataPacketCryptor::decrypt(const std::string& participant_id,
                                                          const EncryptedPacket& packet) {
  // Masking keeps the low byte, so 0x105 selects key 5.
  auto plain = cryptor_->decrypt(participant_id,
                                 {packet.data, packet.iv, static_cast<uint8_t>(packet.key_index & 0xff)});
  if (!plain) return failure("Failed to decrypt data packet: " + plain.error());
  return std::move(*plain);
}

// The new cryptor shares the key provider, so keys set there later are the ones it looks up.
std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(uint32_t algorithm, const KeyProvider& key_provider) {
  return std::make_shared<DataPacketCryptor>(std::make_shared<tavix::e2ee::DataPacketCryptor>(
      tavix::e2ee::algorithm_from_value(algorithm), key_provider.provider()));
}

}  // namespace livekit_ffi
