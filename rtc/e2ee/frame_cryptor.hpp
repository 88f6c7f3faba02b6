#pragma once
// Frame encryption on one RTP sender or receiver, through the engine's
// encoded-frame transformer slot (between encoder and packetizer, or
// depacketizer and decoder). The cryptor's transformer works each frame on a
// queue of its own, so key derivation and ratcheting never hold up the
// engine's threads; frames leave in the order they came.
//
// With a packet trailer beside it, the two are chained in one slot: on a
// sender the trailer is appended after encryption and travels in clear, on
// a receiver it is read and stripped before decryption.
//
// Engine-free header: engine types are only forward-declared.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/scoped_refptr.h"
#include "rtc/e2ee/frame_crypto.hpp"
#include "rtc/e2ee/key_provider.hpp"

namespace webrtc {
class FrameTransformerInterface;
class RtpSenderInterface;
class RtpReceiverInterface;
}  // namespace webrtc

namespace livekit_ffi {

class PacketTrailerHandler;
class PeerConnectionFactory;
class RtcRuntime;
class RtpSender;
class RtpReceiver;

// The core's observer context. Destroying it is its release; that happens
// once, when it is replaced or the cryptor is destroyed. Called on the
// cryptor's queue with the state number (0 to 6).
class RtcFrameCryptorObserverWrapper {
 public:
  virtual ~RtcFrameCryptorObserverWrapper() = default;
  virtual void on_frame_cryption_state_change(std::string participant_id, uint32_t state) = 0;
};

class FrameCryptorTransformer;

class FrameCryptor {
 public:
  static constexpr const char* kTypeName = "FrameCryptor";

  // Installs a new transformer, switched off, on the sender or receiver,
  // replacing whatever that slot held.
  FrameCryptor(std::shared_ptr<RtcRuntime> runtime, std::string participant_id, uint32_t algorithm,
               std::shared_ptr<tavix::e2ee::KeyProvider> key_provider,
               rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
               rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  void register_observer(std::unique_ptr<RtcFrameCryptorObserverWrapper> observer);
  void set_enabled(bool enabled);
  bool enabled() const;
  const std::string& participant_id() const { return participant_id_; }
  tavix::e2ee::FrameCryptionState last_state() const;

  // Chains `trailer` (a packet trailer's transformer) with this cryptor in
  // the slot; a null one changes nothing. Attaching again replaces the chain.
  void attach_packet_trailer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> trailer);
  // The same with a packet-trailer handler's transformer; an empty handler
  // changes nothing.
  void attach_packet_trailer(const std::shared_ptr<PacketTrailerHandler>& handler);

 private:
  struct CodecSource;

  std::shared_ptr<RtcRuntime> runtime_;
  const std::string participant_id_;
  std::shared_ptr<CodecSource> codecs_;
  rtc::scoped_refptr<FrameCryptorTransformer> transformer_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> chain_;

  mutable std::mutex mutex_;                                  // serialises observer changes and switching
  std::shared_ptr<RtcFrameCryptorObserverWrapper> observer_;  // guarded by mutex_
};

// `algorithm` as the bridge carries it: 1 is AES-CBC (every frame then fails
// with EncryptionFailed or DecryptionFailed), any other value AES-GCM.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(const PeerConnectionFactory& factory,
                                                               std::string participant_id, uint32_t algorithm,
                                                               const KeyProvider& key_provider,
                                                               const RtpSender& sender);
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(const PeerConnectionFactory& factory,
                                                                 std::string participant_id, uint32_t algorithm,
                                                                 const KeyProvider& key_provider,
                                                                 const RtpReceiver& receiver);

}  // namespace livekit_ffi
