#include "rtc/bindings/e2ee.hpp"

namespace tavix::rtc {

namespace {

// The box the native cryptor holds: one more reference to the block.
class ObserverWrapper final : public livekit_ffi::RtcFrameCryptorObserverWrapper {
 public:
  explicit ObserverWrapper(std::shared_ptr<FrameCryptor::Observer> observer) : observer_(std::move(observer)) {}
  void on_frame_cryption_state_change(std::string participant_id, uint32_t state) override {
    deliver_frame_cryption_state(*observer_, std::move(participant_id), state);
  }

 private:
  std::shared_ptr<FrameCryptor::Observer> observer_;
};

}  // namespace

void deliver_frame_cryption_state(FrameCryptor::Observer& observer, std::string participant_id, uint32_t state) {
  std::lock_guard lock(observer.mutex);
  if (!observer.handler) return;
  if (state > 6) fatal("unknown frame cyrptor FrameCryptionState");
  observer.handler(participant_id, static_cast<FrameCryptionState>(state));
}

void KeyProvider::set_sif_trailer(std::span<const uint8_t> trailer) const {
  handle_.deref().set_sif_trailer(std::vector<uint8_t>(trailer.begin(), trailer.end()));
}

FrameCryptor FrameCryptor::wrap(std::shared_ptr<livekit_ffi::FrameCryptor> native, std::shared_ptr<Observer> observer) {
  native->register_observer(std::make_unique<ObserverWrapper>(observer));
  return FrameCryptor(SharedHandle<livekit_ffi::FrameCryptor>(std::move(native)), std::move(observer));
}

FrameCryptor FrameCryptor::new_for_rtp_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                              EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                              const RtpSender& sender) {
  auto observer = std::make_shared<Observer>();
  auto factory_handle = factory.handle().clone();
  auto native = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_handle.deref(), std::move(participant_id),
                                                              e2ee::algorithm_value(algorithm),
                                                              key_provider.handle().deref(), sender.handle().deref());
  return wrap(std::move(native), std::move(observer));
}

FrameCryptor FrameCryptor::new_for_rtp_receiver(const PeerConnectionFactory& factory, std::string participant_id,
                                                EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                                const RtpReceiver& receiver) {
  auto observer = std::make_shared<Observer>();
  auto factory_handle = factory.handle().clone();
  auto native = livekit_ffi::new_frame_cryptor_for_rtp_receiver(
      factory_handle.deref(), std::move(participant_id), e2ee::algorithm_value(algorithm),
      key_provider.handle().deref(), receiver.handle().deref());
  return wrap(std::move(native), std::move(observer));
}

void FrameCryptor::set_enabled(bool enabled) const { cryptor_.deref().set_enabled(enabled); }
bool FrameCryptor::enabled() const { return cryptor_.deref().enabled(); }
std::string FrameCryptor::participant_id() const { return cryptor_.deref().participant_id(); }

void FrameCryptor::on_state_change(StateHandler handler) const {
  StateHandler previous;
  std::lock_guard lock(observer_->mutex);
  previous = std::exchange(observer_->handler, std::move(handler));
}

void FrameCryptor::attach_packet_trailer(const PacketTrailerHandler& handler) const {
  cryptor_.deref().attach_packet_trailer(handler.handle().clone().take());
}

DataPacketCryptor DataPacketCryptor::create(EncryptionAlgorithm algorithm, const KeyProvider& key_provider) {
  return DataPacketCryptor(SharedHandle<livekit_ffi::DataPacketCryptor>(
      livekit_ffi::new_data_packet_cryptor(e2ee::algorithm_value(algorithm), key_provider.handle().deref())));
}

tavix::Result<EncryptedPacket> DataPacketCryptor::encrypt(const std::string& participant_id, uint32_t key_index,
                                                          std::span<const uint8_t> data) const {
  auto packet = handle_.deref().encrypt(participant_id, key_index, std::vector<uint8_t>(data.begin(), data.end()));
  if (!packet) return tavix::fail("Encryption failed: " + packet.error());
  return EncryptedPacket{std::move(packet->data), std::move(packet->iv), packet->key_index};
}

tavix::Result<std::vector<uint8_t>> DataPacketCryptor::decrypt(const std::string& participant_id,
                                                               const EncryptedPacket& packet) const {
  auto plain = handle_.deref().decrypt(participant_id, {packet.data, packet.iv, packet.key_index});
  if (!plain) return tavix::fail("Decryption failed: " + plain.error());
  return std::move(*plain);
}

}  // namespace tavix::rtc
