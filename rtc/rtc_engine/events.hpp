#pragma once
// The engine's errors and events: what the session reports to the engine
// (`SessionEvent`), what the engine reports to the room (`EngineEvent`) and
// the reply slot of the events the reconnection waits on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/data_packet_kind.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"
#include "rtc/rtc_engine/signal_client.hpp"

namespace tavix::rtc_engine {

enum class SignalTarget { Publisher = 0, Subscriber = 1 };
enum class LeaveRequestAction { Disconnect = 0, Resume = 1, Reconnect = 2 };
enum class EncryptionType { None = 0, Gcm = 1, Custom = 2 };
using DisconnectReason = livekit::DisconnectReason;

// Values from the wire outside the known range read as the first value.
DisconnectReason disconnect_reason_from_wire(int value);
LeaveRequestAction leave_action_from_wire(int value);
std::string disconnect_reason_name(DisconnectReason reason);

struct EngineError {
  enum class Kind { Signal, Rtc, Connection, Internal };
  Kind kind = Kind::Internal;
  std::string message;                // Connection, Internal, Rtc (the WebRTC text)
  std::optional<SignalError> signal;  // Signal

  static EngineError connection(std::string text) { return {Kind::Connection, std::move(text), std::nullopt}; }
  static EngineError internal(std::string text) { return {Kind::Internal, std::move(text), std::nullopt}; }
  static EngineError rtc(std::string text) { return {Kind::Rtc, std::move(text), std::nullopt}; }
  static EngineError from_signal(SignalError e) { return {Kind::Signal, {}, std::move(e)}; }

  std::string display() const;
  bool is_auth_rejection() const { return kind == Kind::Signal && signal && signal->is_auth_rejection(); }
};

template <class T = void>
using EngineResult = tavix::expected<T, EngineError>;

// The sending half of a one-shot answer. Dropping it without `reply` ends
// the waiter's wait just the same.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<BoundedChannel<bool>> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    finish();
    ch_ = std::move(other.ch_);
    return *this;
  }
  ~ReplySender() { finish(); }
  void reply() {
    if (ch_) ch_->try_send(true);
    finish();
  }

 private:
  void finish() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<BoundedChannel<bool>> ch_;
};

// A reply slot and the task that waits on it.
struct ReplyPair {
  ReplySender sender;
  std::shared_ptr<BoundedChannel<bool>> receiver;
};
ReplyPair make_reply(Executor ex);

namespace ev {
struct ParticipantUpdate {
  std::vector<livekit::ParticipantInfo> updates;
};
struct Data {
  std::optional<std::string> participant_sid;       // as stamped by the server
  std::optional<std::string> participant_identity;  // as stamped by the server
  std::string payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  EncryptionType encryption_type = EncryptionType::None;
};
struct ChatMessage {
  std::string participant_identity;
  livekit::ChatMessage message;
};
struct Transcription {
  livekit::Transcription transcription;
};
struct SipDTMF {
  std::optional<std::string> participant_identity;
  uint32_t code = 0;
  std::optional<std::string> digit;
};
struct RpcRequest {
  std::optional<std::string> caller_identity;
  livekit::RpcRequest request;
};
struct RpcResponse {
  livekit::RpcResponse response;
};
struct RpcAck {
  std::string request_id;
};
// A remote track on the subscriber connection: the track, the first stream
// it arrived with, and its transceiver.
struct MediaTrack {
  tavix::rtc::MediaStreamTrack track;
  tavix::rtc::MediaStream stream;
  tavix::rtc::RtpTransceiver transceiver;
};
struct SpeakersChanged {
  std::vector<livekit::SpeakerInfo> speakers;
};
struct ConnectionQuality {
  std::vector<livekit::ConnectionQualityInfo> updates;
};
struct RoomUpdate {
  livekit::Room room;
};
struct RoomMoved {
  livekit::RoomMovedResponse moved;
};
struct LocalTrackSubscribed {
  std::string track_sid;
};
struct Close {
  std::string source;
  DisconnectReason reason = livekit::UNKNOWN_REASON;
  LeaveRequestAction action = LeaveRequestAction::Disconnect;
  bool retry_now = false;
};
// Stream parts carry the server-stamped sender only.
struct DataStreamHeader {
  livekit::DataStream_Header header;
  std::string participant_identity;
  EncryptionType encryption_type = EncryptionType::None;
};
struct DataStreamChunk {
  livekit::DataStream_Chunk chunk;
  std::string participant_identity;
  EncryptionType encryption_type = EncryptionType::None;
};
struct DataStreamTrailer {
  livekit::DataStream_Trailer trailer;
  std::string participant_identity;
};
struct DataChannelBufferedAmountLowThresholdChanged {
  DataPacketKind kind;
  uint64_t threshold = 0;
};
// Carries a credential: never render it into a log line (`describe` blanks it).
struct RefreshToken {
  std::string url;
  std::string token;
};
struct TrackMuted {
  std::string sid;
  bool muted = false;
};
struct SubscribedQualityUpdate {
  livekit::SubscribedQualityUpdate update;
};
// The publisher connection applied an answer. Applying one switches every
// simulcast layer it names back on, so the layers a dynacast report
// switched off are switched off again.
struct PublisherAnswerApplied {};
// Inputs of the data-track managers: the server's data-track answers and
// the messages of its "_data_track" channel.
struct LocalDataTrackInput {
  data_track::LocalInput input;
};
struct RemoteDataTrackInput {
  data_track::RemoteInput input;
};
// Put by the engine itself to stop its engine task; never relayed.
struct EngineTaskStop {};

// Engine-only events.
struct Resuming {
  ReplySender tx;
};
struct Resumed {
  ReplySender tx;
};
struct SignalResumed {
  livekit::ReconnectResponse reconnect_response;
  ReplySender tx;
};
struct Restarting {
  ReplySender tx;
};
struct Restarted {
  ReplySender tx;
};
struct SignalRestarted {
  livekit::JoinResponse join_response;
  ReplySender tx;
};
struct Disconnected {
  DisconnectReason reason = livekit::UNKNOWN_REASON;
};
}  // namespace ev

using SessionEvent = std::variant<
    ev::ParticipantUpdate, ev::Data, ev::ChatMessage, ev::Transcription, ev::SipDTMF, ev::RpcRequest, ev::RpcResponse,
    ev::RpcAck, ev::MediaTrack, ev::SpeakersChanged, ev::ConnectionQuality, ev::RoomUpdate, ev::RoomMoved,
    ev::LocalTrackSubscribed, ev::Close, ev::DataStreamHeader, ev::DataStreamChunk, ev::DataStreamTrailer,
    ev::DataChannelBufferedAmountLowThresholdChanged, ev::RefreshToken, ev::TrackMuted, ev::SubscribedQualityUpdate,
    ev::PublisherAnswerApplied, ev::LocalDataTrackInput, ev::RemoteDataTrackInput, ev::EngineTaskStop>;

using EngineEvent = std::variant<
    ev::ParticipantUpdate, ev::MediaTrack, ev::Data, ev::ChatMessage, ev::Transcription, ev::SipDTMF, ev::RpcRequest,
    ev::RpcResponse, ev::RpcAck, ev::SpeakersChanged, ev::ConnectionQuality, ev::RoomUpdate, ev::RoomMoved,
    ev::Resuming, ev::Resumed, ev::SignalResumed, ev::Restarting, ev::Restarted, ev::SignalRestarted, ev::Disconnected,
    ev::LocalTrackSubscribed, ev::DataStreamHeader, ev::DataStreamChunk, ev::DataStreamTrailer,
    ev::DataChannelBufferedAmountLowThresholdChanged, ev::RefreshToken, ev::TrackMuted, ev::SubscribedQualityUpdate,
    ev::PublisherAnswerApplied, ev::LocalDataTrackInput, ev::RemoteDataTrackInput>;

using SessionEventChannel = UnboundedChannel<SessionEvent>;
using EngineEventChannel = UnboundedChannel<EngineEvent>;

// Puts an event that expects the room's answer (`Resuming`, `SignalResumed`,
// ...) on `events` with `fields` ahead of its reply sender, and waits until
// the room answers or drops the sender. A gone receiver drops the event and
// its sender, which ends the wait too.
//
// The event is built in a declaration of its own on purpose: g++ 12
// miscompiles a braced aggregate temporary with a non-trivial member inside
// a co_await expression (`co_await f(Event{...})`): it gives the temporary
// two frame slots, fills one and moves the callee's argument out of the
// other, uninitialised one, then destroys both. The protobuf or reply
// sender inside such an event comes out as garbage and is freed twice.
template <class Event, class... Fields>
Task<void> announce(Executor ex, EngineEventChannel& events, Fields... fields) {
  auto [tx, rx] = make_reply(ex);
  Event event{std::move(fields)..., std::move(tx)};
  events.send(EngineEvent(std::move(event)));
  (void)co_await rx->receive();
}

// A log-safe one-line rendering: the variant's name and its small fields;
// tokens and payload bytes are never rendered.
std::string describe(const SessionEvent& event);
std::string describe(const EngineEvent& event);

}  // namespace tavix::rtc_engine
