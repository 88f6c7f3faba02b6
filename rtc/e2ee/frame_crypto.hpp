#pragma once
// What a frame cryptor does to one encoded frame, free of the engine: the
// engine adapter (frame_cryptor.hpp) hands each frame here together with
// what the engine knows about it, and forwards, replaces or drops it as
// told. Also the cipher step and the decrypt-with-ratchet loop that frames
// and data packets share.
//
// A FrameCrypto is used from one thread at a time (the cryptor's queue);
// `set_enabled`, `set_state_callback` and `last_state` may be called from
// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/e2ee/crypto.hpp"
#include "rtc/e2ee/encryption_algorithm.hpp"
#include "rtc/e2ee/frame_cryption_state.hpp"
#include "rtc/e2ee/frame_layout.hpp"
#include "rtc/e2ee/key_provider.hpp"
#include "rtc/native/transform_direction.hpp"

namespace tavix::e2ee {

// The side a cryptor works on: it encrypts on a sender and decrypts on a
// receiver.
using livekit_ffi::TransformDirection;

std::optional<Bytes> seal(EncryptionAlgorithm algorithm, ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
std::optional<Bytes> open(EncryptionAlgorithm algorithm, ByteView key, ByteView iv, ByteView aad, ByteView ciphertext);

struct Opened {
  Bytes plaintext;
  bool ratcheted = false;
};

// Opens with the key set at `index`; on failure ratchets a copy of its
// material up to the ratchet window, and keeps a ratcheted key only once it
// opened the data and only while the slot still holds the set it started
// from. None when every attempt failed.
std::optional<Opened> open_with_ratchet(ParticipantKeys& keys, int index, const KeySetPtr& key_set,
                                        const std::function<std::optional<Bytes>(ByteView key)>& attempt);

struct FrameInfo {
  MediaKind kind = MediaKind::Video;
  VideoCodec codec = VideoCodec::Unknown;
  bool key_frame = false;
  uint32_t ssrc = 0;
  uint32_t timestamp = 0;  // RTP
};

struct FrameOutcome {
  enum class Action { Forward, Replace, Drop } action = Action::Forward;
  Bytes data;  // Replace only
};

class FrameCrypto {
 public:
  // Called on the thread that transforms, each time the state changes.
  using StateCallback = std::function<void(const std::string& participant_id, FrameCryptionState state)>;

  FrameCrypto(TransformDirection direction, std::string participant_id, EncryptionAlgorithm algorithm,
              std::shared_ptr<KeyProvider> key_provider);

  TransformDirection direction() const { return direction_; }
  const std::string& participant_id() const { return participant_id_; }

  // Off (the start): frames pass unchanged.
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }
  // Replaces the callback; returns once no call of the old one is running.
  void set_state_callback(StateCallback callback);
  FrameCryptionState last_state() const;

  FrameOutcome transform(ByteView frame, const FrameInfo& info);

 private:
  FrameOutcome encrypt(ByteView frame, const FrameInfo& info);
  FrameOutcome decrypt(ByteView frame, const FrameInfo& info);
  void report(FrameCryptionState state);
  uint32_t next_send_count(uint32_t ssrc);

  const TransformDirection direction_;
  const std::string participant_id_;
  const EncryptionAlgorithm algorithm_;
  const std::shared_ptr<KeyProvider> key_provider_;
  const std::shared_ptr<ParticipantKeys> keys_;
  std::atomic<bool> enabled_{false};
  std::map<uint32_t, uint32_t> send_counts_;  // per SSRC; transforming thread only

  mutable std::mutex state_mutex_;
  StateCallback callback_;                                   // guarded by state_mutex_
  FrameCryptionState last_state_ = FrameCryptionState::New;  // guarded by state_mutex_
};

}  // namespace tavix::e2ee
