#pragma once
// The room's end-to-end encryption: a frame cryptor per encrypted track (on
// the sender of a local track, on the receiver of a subscribed one), the
// receive-side packet-trailer handler of video tracks whose publisher
// advertises trailer features (chained behind the cryptor), and the
// data-packet cryptor for the engine's data path.
//
// The room calls it with plain values, not its own participant and track
// types:
//   - on subscribe: `on_track_subscribed({identity, sid, video?, info,
//     publication's encryption type, receiver})`; a returned handler goes
//     into the remote video track;
//   - on publish: `on_local_track_published({identity, sid, video?,
//     encryption type, sender, the track's trailer handler})`;
//   - on unsubscribe / unpublish: `remove_frame_cryptor(identity, sid)`;
//   - at close: `cleanup()`.
// A copy is a handle on the same manager. Any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "rtc/bindings/e2ee.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::room {

using rtc_engine::EncryptionType;

struct E2eeOptions {
  EncryptionType encryption_type = EncryptionType::Gcm;
  rtc::KeyProvider key_provider;
};

// Whether a publisher's TrackInfo lists the user timestamp or the frame id.
bool advertises_packet_trailer(const livekit::TrackInfo& info);

struct SubscribedTrack {
  std::string participant_identity;
  std::string track_sid;
  bool is_video = false;
  livekit::TrackInfo info;
  EncryptionType publication_encryption = EncryptionType::None;
  rtc::RtpReceiver receiver;
};

struct PublishedTrack {
  std::string participant_identity;
  std::string track_sid;
  bool is_video = false;
  EncryptionType publication_encryption = EncryptionType::None;
  rtc::RtpSender sender;
  std::optional<rtc::PacketTrailerHandler> packet_trailer;  // the one the publish gave the track
};

class E2eeManager {
 public:
  using StateHandler = std::function<void(const std::string& participant_id, rtc::FrameCryptionState state)>;

  // Data encryption is on only with options and when asked for.
  E2eeManager(std::optional<E2eeOptions> options, bool data_encryption_requested);

  bool enabled() const;
  std::optional<rtc::KeyProvider> key_provider() const;
  EncryptionType encryption_type() const;
  bool data_encryption_enabled() const;
  std::size_t frame_cryptors() const;
  bool has_frame_cryptor(const std::string& identity, const std::string& sid) const;

  // The handler every cryptor's state change reaches (replaces the last).
  void set_state_changed(StateHandler handler);

  // The receive-side trailer handler made for the track, if any.
  std::optional<rtc::PacketTrailerHandler> on_track_subscribed(const SubscribedTrack& track);
  void on_local_track_published(const PublishedTrack& track);
  void remove_frame_cryptor(const std::string& identity, const std::string& sid);

  // Fails with "DataPacketCryptor is not initialized" without options.
  Result<rtc::EncryptedPacket> encrypt_data_packet(const std::vector<uint8_t>& payload, const std::string& identity,
                                                   uint32_t key_index);
  // Nothing without options or when the packet does not decrypt (logged).
  std::optional<std::vector<uint8_t>> decrypt_data_packet(const std::vector<uint8_t>& value,
                                                          const std::vector<uint8_t>& iv, uint32_t key_index,
                                                          const std::string& identity);

  // Switches every cryptor off and forgets it, and drops the state handler.
  void cleanup();

 private:
  struct StateSlot {
    std::mutex mutex;
    StateHandler handler;  // guarded by mutex
  };
  struct State {
    mutable std::mutex mutex;
    std::optional<E2eeOptions> options;
    std::optional<rtc::DataPacketCryptor> data_packet_cryptor;
    std::map<std::pair<std::string, std::string>, rtc::FrameCryptor> frame_cryptors;
    bool enabled = false;
    bool data_encryption_enabled = false;
  };
  void install(rtc::FrameCryptor cryptor, const std::optional<rtc::PacketTrailerHandler>& trailer,
               const std::string& identity, const std::string& sid);

  std::shared_ptr<State> state_;
  std::shared_ptr<StateSlot> state_changed_ = std::make_shared<StateSlot>();
};

}  // namespace tavix::room
