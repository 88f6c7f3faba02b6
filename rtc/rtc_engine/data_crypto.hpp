#pragma once
// End-to-end encryption of data packets as the session does it: what the
// session needs of the encryption manager, and the two packet transforms —
// the content of an outgoing packet sealed into an EncryptedPacket, and an
// arriving EncryptedPacket opened back into the value it carried. The outer
// fields (sender, destinations, kind, sequence) stay readable by the server.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "rtc/e2ee/data_packet_cryptor.hpp"
#include "rtc/e2ee/key_provider.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// What the session uses of the room's encryption manager. Calls may come
// from any task; an implementation guards its own state.
class DataPacketEncryption {
 public:
  virtual ~DataPacketEncryption() = default;
  virtual bool data_encryption_enabled() const = 0;
  virtual EncryptionType encryption_type() const = 0;
  // The key index an outgoing packet of `identity` is sealed with.
  virtual uint32_t key_index(const std::string& identity) const = 0;
  // The error text says why (for instance "DataPacketCryptor is not initialized").
  virtual Result<e2ee::EncryptedPacket> encrypt_data_packet(const std::string& plaintext, const std::string& identity,
                                                            uint32_t key_index) = 0;
  // Nothing when the packet cannot be opened with the sender's keys.
  virtual std::optional<std::string> decrypt_data_packet(const std::string& ciphertext, const std::string& iv,
                                                         uint32_t key_index, const std::string& identity) = 0;
};

// The plain implementation over a key provider: AES-GCM data packets with
// the provider's keys, on while `set_enabled(true)`. Without a provider
// every encryption fails with "DataPacketCryptor is not initialized".
class KeyProviderDataEncryption final : public DataPacketEncryption {
 public:
  explicit KeyProviderDataEncryption(std::shared_ptr<e2ee::KeyProvider> provider, bool enabled = true);
  void set_enabled(bool enabled) { enabled_ = enabled; }

  bool data_encryption_enabled() const override { return enabled_; }
  EncryptionType encryption_type() const override { return EncryptionType::Gcm; }
  uint32_t key_index(const std::string& identity) const override;
  Result<e2ee::EncryptedPacket> encrypt_data_packet(const std::string& plaintext, const std::string& identity,
                                                    uint32_t key_index) override;
  std::optional<std::string> decrypt_data_packet(const std::string& ciphertext, const std::string& iv,
                                                 uint32_t key_index, const std::string& identity) override;

 private:
  std::shared_ptr<e2ee::KeyProvider> provider_;
  std::unique_ptr<e2ee::DataPacketCryptor> cryptor_;
  std::atomic<bool> enabled_;
};

// Encryption types from the wire outside the known ones read as None.
EncryptionType encryption_type_from_wire(int value);

// Seals the packet's value in place when `encryption` is on and the value
// has an encrypted form (user packets, chat, RPC, stream parts); other
// values and absent ones are left as they are. Fails with "Failed to encrypt
// data packet: " and the reason; the packet is then unchanged.
EngineResult<> encrypt_packet_value(livekit::DataPacket& packet, DataPacketEncryption* encryption,
                                    const std::string& identity);

// What an EncryptedPacket opens to, as a packet holding the same value, and
// its encryption type (the manager's when the wire leaves it unset); the
// warning text when it cannot be opened or read.
struct Decrypted {
  livekit::DataPacket value;  // only its value is set
  EncryptionType encryption_type = EncryptionType::None;
};
Result<Decrypted> decrypt_packet_value(const livekit::EncryptedPacket& encrypted, DataPacketEncryption* encryption,
                                       const std::string& identity);

}  // namespace tavix::rtc_engine
