#pragma once
// Encryption of single data packets with the keys of a key provider, in the
// browser SDK's form: AES-GCM without additional data, a 12-byte IV of four
// random bytes, a millisecond clock and the clock minus a send count; the IV
// and key index travel beside the ciphertext (in the protocol's
// EncryptedPacket). Decryption ratchets like frame decryption.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "rtc/e2ee/frame_crypto.hpp"
#include "rtc/e2ee/key_provider.hpp"
#include "rtc/native/bridge.hpp"

namespace tavix::e2ee {

struct EncryptedPacket {
  Bytes data;  // ciphertext with its tag
  Bytes iv;
  uint8_t key_index = 0;
};

class DataPacketCryptor {
 public:
  DataPacketCryptor(EncryptionAlgorithm algorithm, std::shared_ptr<KeyProvider> key_provider);

  // Fails when there is no key at `key_index` or the cipher step fails.
  tavix::Result<EncryptedPacket> encrypt(const std::string& participant_id, uint8_t key_index, ByteView payload);
  tavix::Result<Bytes> decrypt(const std::string& participant_id, const EncryptedPacket& packet);

 private:
  const EncryptionAlgorithm algorithm_;
  const std::shared_ptr<KeyProvider> key_provider_;
  std::atomic<uint32_t> send_count_{0};
};

}  // namespace tavix::e2ee

namespace livekit_ffi {

// The bridge record of an encrypted payload; the key index is kept in 8 bits
// inside, widened here.
struct EncryptedPacket {
  std::vector<uint8_t> data;
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
};

class DataPacketCryptor {
 public:
  static constexpr const char* kTypeName = "DataPacketCryptor";

  explicit DataPacketCryptor(std::shared_ptr<tavix::e2ee::DataPacketCryptor> cryptor) : cryptor_(std::move(cryptor)) {}

  // Fails (plain text) with "Failed to encrypt data packet: " and the reason.
  Fallible<EncryptedPacket> encrypt(const std::string& participant_id, uint32_t key_index,
                                    const std::vector<uint8_t>& payload);
  // Uses the low 8 bits of the key index. Fails (plain text) with "Failed to
  // decrypt data packet: " and the reason.
  Fallible<std::vector<uint8_t>> decrypt(const std::string& participant_id, const EncryptedPacket& packet);

 private:
  std::shared_ptr<tavix::e2ee::DataPacketCryptor> cryptor_;
};

// `algorithm` as the bridge carries it: 1 is AES-CBC (which fails every
// packet), any other value AES-GCM.
std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(uint32_t algorithm, const KeyProvider& key_provider);

}  // namespace livekit_ffi
