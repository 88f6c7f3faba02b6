#pragma once
// Data tracks: named streams of application frames that a participant
// publishes and others subscribe to, carried on the "_data_track" data
// channels (unordered, no retransmits). What matters is that the newest
// frame gets through quickly, not that every frame does: a frame whose
// packets did not all arrive is dropped, and a frame older than one already
// delivered is never delivered.
//
// The local manager publishes this participant's tracks (the server answers
// each publish with the track's sid, or refuses it) and cuts their frames
// into packets; the remote manager keeps the tracks the other participants
// announce in their participant records, subscribes on request, and puts
// the received packets back together into frames for the subscribers.
//
// Wire form of one packet (big-endian):
//   0     version (1)
//   1     flags: 0x01 last packet of its frame, 0x02 extensions follow
//   2..3  track handle: the publisher's on the way in, the subscriber's on
//         the way out (the server rewrites it)
//   4..5  frame number (wraps)
//   6..7  index of the packet within its frame
//   with 0x02: a 16-bit length, then that many bytes of extensions, each
//   an id byte, a length byte and the value; id 1 is the frame's
//   encryption (key index byte, 12-byte IV)
//   the payload: the frame's bytes from index * kDataTrackPacketPayload on

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"
#include "rtc/rtc_engine/data_track_tasks.hpp"

namespace tavix::room {

// The largest frame a data track takes, in bytes.
inline constexpr std::size_t kMaxDataTrackFrameBytes = 256 * 1024;
// The longest track name, in bytes.
inline constexpr std::size_t kMaxDataTrackNameBytes = 256;
// Bytes of frame payload in one packet; with the header a packet stays
// below 16 KiB, which every data-channel peer accepts.
inline constexpr std::size_t kDataTrackPacketPayload = 16000;
inline constexpr std::size_t kDataTrackHeaderBytes = 8;
inline constexpr std::chrono::seconds kDataTrackPublishTimeout{10};
// Frames a subscriber's reader holds before newer ones are dropped.
inline constexpr std::size_t kDataTrackReaderCapacity = 256;

struct DataTrackError {
  enum class Kind {
    NotAllowed,     // the server refused the participant data publishing
    DuplicateName,  // the participant already publishes a track of this name
    InvalidName,    // empty or too long
    Timeout,        // the server did not answer the publish in time
    LimitReached,   // no track handle left, or the server's limit per participant
    Disconnected,   // the room closed
    Internal,       // anything else the server answered
    FrameTooLarge,  // a frame above kMaxDataTrackFrameBytes
    NotPublished,   // a frame pushed on a track that is not (or no longer) published
    UnknownTrack,   // no remote data track has that sid
  };
  Kind kind = Kind::Internal;
  std::string message;
  std::string display() const;
};
std::string data_track_error_name(DataTrackError::Kind kind);

template <class T = void>
using DataTrackResult = tavix::expected<T, DataTrackError>;

class LocalDataTrackManager;
class RemoteDataTrackManager;
struct LocalDataTrackState;
struct RemoteDataTrackState;

// One published data track of this participant.
class LocalDataTrack {
 public:
  uint16_t handle() const;
  std::string sid() const;
  std::string name() const;
  bool encrypted() const;
  bool is_published() const;
  // Queues one frame for the subscribers and returns at once; refused when
  // too large or when the track is no longer published.
  DataTrackResult<> push_frame(std::string frame);
  // Takes the track off the air; frames pushed later are refused.
  void unpublish();

  explicit LocalDataTrack(std::shared_ptr<LocalDataTrackState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<LocalDataTrackState> state_;
};

// The frames of one subscription, in order; ends when the track is
// unpublished, its publisher leaves, the subscription ends or the room
// closes. A receive that is given up on (a timeout around it) leaves the
// reader as it was; the next receive waits for the next frame.
using DataTrackReader = std::shared_ptr<BoundedChannel<std::string>>;

// A data track another participant publishes.
class RemoteDataTrack {
 public:
  std::string sid() const;
  std::string name() const;
  std::string publisher_identity() const;
  bool encrypted() const;
  bool is_published() const;
  // A new reader of the track's frames; the first subscription asks the
  // server to forward the track.
  DataTrackResult<DataTrackReader> subscribe();
  // Ends every reader of the track and asks the server to stop forwarding.
  void unsubscribe();

  explicit RemoteDataTrack(std::shared_ptr<RemoteDataTrackState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<RemoteDataTrackState> state_;
};

// What the local manager reports of a published track (for the sync state).
struct PublishedDataTrack {
  uint16_t handle = 0;
  std::string sid;
  std::string name;
  bool encrypted = false;
};

// This participant's data tracks. Inputs come from the room task; publish
// and push from any task.
class LocalDataTrackManager : public std::enable_shared_from_this<LocalDataTrackManager> {
 public:
  static constexpr std::size_t kOutputCapacity = 64;
  // `encryption` seals every frame when present and enabled; `identity`
  // names this participant to it.
  LocalDataTrackManager(Executor ex, std::shared_ptr<rtc_engine::DataPacketEncryption> encryption,
                        std::string identity);

  const rtc_engine::ManagerOutputs<rtc_engine::data_track::LocalOutput>& outputs() const { return outputs_; }
  void handle_input(rtc_engine::data_track::LocalInput input);

  // Announces the track and waits (at most kDataTrackPublishTimeout) for the
  // server's answer.
  Task<DataTrackResult<LocalDataTrack>> publish(std::string name);
  std::vector<PublishedDataTrack> published() const;

  // Used by the track handles.
  DataTrackResult<> push_frame(LocalDataTrackState& track, std::string frame);
  void unpublish(LocalDataTrackState& track);

 private:
  struct Pending {
    std::string name;
    std::shared_ptr<BoundedChannel<DataTrackResult<livekit::DataTrackInfo>>> answer;
  };
  void answer_pending(uint16_t handle, DataTrackResult<livekit::DataTrackInfo> result);
  void emit(rtc_engine::data_track::LocalOutput output);

  Executor ex_;
  std::shared_ptr<rtc_engine::DataPacketEncryption> encryption_;
  std::string identity_;
  rtc_engine::ManagerOutputs<rtc_engine::data_track::LocalOutput> outputs_;
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  uint16_t next_handle_ = 1;
  std::map<uint16_t, Pending> pending_;
  std::map<uint16_t, std::shared_ptr<LocalDataTrackState>> tracks_;
};

// The other participants' data tracks.
class RemoteDataTrackManager : public std::enable_shared_from_this<RemoteDataTrackManager> {
 public:
  static constexpr std::size_t kOutputCapacity = 64;
  // Partial frames kept per track while their packets arrive.
  static constexpr std::size_t kPartialFrames = 4;
  RemoteDataTrackManager(Executor ex, std::shared_ptr<rtc_engine::DataPacketEncryption> encryption);

  const rtc_engine::ManagerOutputs<rtc_engine::data_track::RemoteOutput>& outputs() const { return outputs_; }
  void handle_input(rtc_engine::data_track::RemoteInput input);

  std::vector<RemoteDataTrack> tracks() const;
  std::optional<RemoteDataTrack> track(const std::string& sid) const;
  // Frames dropped so far: incomplete, late, undecryptable or for a full reader.
  uint64_t dropped_frames() const;

  // Used by the track handles.
  DataTrackResult<DataTrackReader> subscribe(RemoteDataTrackState& track);
  void unsubscribe(RemoteDataTrackState& track);

 private:
  void apply_updates(rtc_engine::data_track::PublicationUpdates updates);
  void remove_track_locked(const std::string& sid);
  void on_packet(const std::string& bytes);
  void deliver_locked(RemoteDataTrackState& track, std::string frame);
  void emit(rtc_engine::data_track::RemoteOutput output);
  void send_subscription(const std::string& sid, bool subscribe);

  Executor ex_;
  std::shared_ptr<rtc_engine::DataPacketEncryption> encryption_;
  rtc_engine::ManagerOutputs<rtc_engine::data_track::RemoteOutput> outputs_;
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::map<std::string, std::shared_ptr<RemoteDataTrackState>> tracks_;  // by sid
  std::map<uint16_t, std::string> sub_handles_;                          // subscriber handle -> sid
  uint64_t dropped_ = 0;
};

// ---- the packet form, for the managers and their tests ----------------------------------------

struct DataTrackPacket {
  uint16_t handle = 0;
  uint16_t frame = 0;
  uint16_t index = 0;
  bool last = false;
  // The frame's encryption, when sealed.
  std::optional<uint8_t> key_index;
  std::string iv;
  std::string payload;
};
// The packets of one frame, in order.
std::vector<std::string> packetize_data_track_frame(uint16_t handle, uint16_t frame_number, const std::string& frame,
                                                    std::optional<uint8_t> key_index = std::nullopt,
                                                    const std::string& iv = {});
// Nothing for bytes that are not a packet of this form.
std::optional<DataTrackPacket> parse_data_track_packet(const std::string& bytes);

}  // namespace tavix::room
