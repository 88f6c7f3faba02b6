#pragma once
// Frame and data-packet encryption as the core sees it: a frame cryptor on
// one sender or receiver with its state events, a data-packet cryptor, and
// the key provider both share. Who makes the key provider and when cryptors
// are made is the room's business; nothing here creates a key provider.
//
// State events arrive on the cryptor's own queue. The handler runs with the
// observer block locked: it must not set or clear the handler itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/e2ee/data_packet_cryptor.hpp"
#include "rtc/e2ee/encryption_algorithm.hpp"
#include "rtc/e2ee/frame_cryption_state.hpp"
#include "rtc/e2ee/frame_cryptor.hpp"
#include "rtc/e2ee/key_provider.hpp"

namespace tavix::rtc {

// The cryptors' cipher and states, as the native cryptors have them.
using e2ee::EncryptionAlgorithm;
using e2ee::FrameCryptionState;

struct EncryptedPacket {
  std::vector<uint8_t> data;  // ciphertext
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
};

class KeyProvider {
 public:
  explicit KeyProvider(SharedHandle<livekit_ffi::KeyProvider> handle) : handle_(std::move(handle)) {}

  // The trailer from the server's join response, copied.
  void set_sif_trailer(std::span<const uint8_t> trailer) const;
  const SharedHandle<livekit_ffi::KeyProvider>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::KeyProvider> handle_;
};

class FrameCryptor {
 public:
  using StateHandler = std::function<void(const std::string& participant_id, FrameCryptionState state)>;

  static FrameCryptor new_for_rtp_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                         EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                         const RtpSender& sender);
  static FrameCryptor new_for_rtp_receiver(const PeerConnectionFactory& factory, std::string participant_id,
                                           EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                           const RtpReceiver& receiver);

  void set_enabled(bool enabled) const;
  bool enabled() const;
  std::string participant_id() const;
  // Replaces the handler and drops the previous one; none drops events.
  void on_state_change(StateHandler handler) const;
  // Chains the handler's trailer with this cryptor on the same sender or
  // receiver, so both work on every frame (the trailer outside the
  // encryption). Attaching again replaces the chain.
  void attach_packet_trailer(const PacketTrailerHandler& handler) const;

  const SharedHandle<livekit_ffi::FrameCryptor>& handle() const { return cryptor_; }

  // Shared by the cryptor and the box its native observer holds.
  struct Observer {
    std::mutex mutex;
    StateHandler handler;  // guarded by mutex
  };

 private:
  FrameCryptor(SharedHandle<livekit_ffi::FrameCryptor> cryptor, std::shared_ptr<Observer> observer)
      : cryptor_(std::move(cryptor)), observer_(std::move(observer)) {}
  static FrameCryptor wrap(std::shared_ptr<livekit_ffi::FrameCryptor> native, std::shared_ptr<Observer> observer);

  SharedHandle<livekit_ffi::FrameCryptor> cryptor_;
  std::shared_ptr<Observer> observer_;
};

class DataPacketCryptor {
 public:
  static DataPacketCryptor create(EncryptionAlgorithm algorithm, const KeyProvider& key_provider);

  // Errors read "Encryption failed: " and the native failure text.
  tavix::Result<EncryptedPacket> encrypt(const std::string& participant_id, uint32_t key_index,
                                         std::span<const uint8_t> data) const;
  // Errors read "Decryption failed: " and the native failure text; the
  // cryptor stays usable.
  tavix::Result<std::vector<uint8_t>> decrypt(const std::string& participant_id, const EncryptedPacket& packet) const;

 private:
  explicit DataPacketCryptor(SharedHandle<livekit_ffi::DataPacketCryptor> handle) : handle_(std::move(handle)) {}
  SharedHandle<livekit_ffi::DataPacketCryptor> handle_;
};

// Handles a raw state number as the entry point does: a number above 6 is
// the fatal error "unknown frame cyrptor FrameCryptionState"; with no
// handler the event is dropped first.
void deliver_frame_cryption_state(FrameCryptor::Observer& observer, std::string participant_id, uint32_t state);

}  // namespace tavix::rtc
