/*
 * Turns numbers from the wire into checked enum values, builds reply slots, and renders errors and
 * events as short text. Session events and engine events go through one shared visitor, so an
 * event type found in both variants reads the same on either path. The functions keep no state. A
 * reply slot is the one thing here with a lifetime: its two halves share a channel that closes
 * once the sending half is used or dropped.
 */
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// The range check comes first because the cast itself checks nothing: 16 passes through, while 17
// and -1 both become UNKNOWN_REASON. The bound must move when the protocol gains a reason, or the
// new one reads as unknown.
DisconnectReason disconnect_reason_from_wire(int value) {
  if (value < 0 || value > 16) return livekit::UNKNOWN_REASON;
  return static_cast<DisconnectReason>(value);
}

// Same pattern: 2 gives Reconnect, 3 gives Disconnect, so an unknown action ends the session
// instead of starting a retry.
LeaveRequestAction leave_action_from_wire(int value) {
  if (value < 0 || value > 2) return LeaveRequestAction::Disconnect;
  return static_cast<LeaveRequestAction>(value);
}

std::string disconnect_reason_name(DisconnectReason reason) { return livekit::DisconnectReason_Name(reason); }

std::string EngineError::display() const {
  switch (kind) {
    // `signal` is optional even for this kind; without it the text ends after the colon.
    case Kind::Signal: return "signal failure: " + (signal ? signal->display() : std::string());
    // The WebRTC text stays in `message` and is not part of this rendering.
    case Kind::Rtc: return "internal webrtc failure";
    case Kind::Connection: return "connection error: " + message;
    case Kind::Internal: return "internal error: " + message;
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return message;
}

ReplyPair make_reply(Executor ex) {
  // Capacity 1 is enough: `reply` puts in one value without waiting, then closes the channel and
  // lets go of it.
  auto ch = std::make_shared<BoundedChannel<bool>>(ex, 1);
  return ReplyPair{ReplySender(ch), ch};
}

namespace {
// std::visit needs a call for each alternative of both variants, so an event type added without an
// overload here stops the build.
struct Describe {
  std::string operator()(const ev::ParticipantUpdate& e) const {
    return "ParticipantUpdate(" + std::to_string(e.updates.size()) + ")";
  }
  std::string operator()(const ev::Data& e) const {
    // Gives for example "Data(from ?, 12 bytes, lossy)" when no sender was stamped.
    return "Data(from " + e.participant_identity.value_or("?") + ", " + std::to_string(e.payload.size()) + " bytes, " +
           (e.kind == DataPacketKind::Reliable ? "reliable" : "lossy") + ")";
  }
  std::string operator()(const ev::ChatMessage&) const { return "ChatMessage"; }
  std::string operator()(const ev::Transcription&) const { return "Transcription"; }
  std::string operator()(const ev::SipDTMF&) const { return "SipDTMF"; }
  std::string operator()(const ev::RpcRequest&) const { return "RpcRequest"; }
  std::string operator()(const ev::RpcResponse&) const { return "RpcResponse"; }
  std::string operator()(const ev::RpcAck&) const { return "RpcAck"; }
  std::string operator()(const ev::MediaTrack&) const { return "MediaTrack"; }
  std::string operator()(const ev::SpeakersChanged&) const { return "SpeakersChanged"; }
  std::string operator()(const ev::ConnectionQuality&) const { return "ConnectionQuality"; }
  std::string operator()(const ev::RoomUpdate&) const { return "RoomUpdate"; }
  std::string operator()(const ev::RoomMoved&) const { return "RoomMoved"; }
  std::string operator()(const ev::LocalTrackSubscribed& e) const {
    return "LocalTrackSubscribed(" + e.track_sid + ")";
  }
  std::string operator()(const ev::Close& e) const {
    // `action` and `retry_now` are left out, so closes that differ only in these look alike.
    return "Close(" + e.source + ", " + disconnect_reason_name(e.reason) + ")";
  }
  std::string operator()(const ev::DataStreamHeader&) const { return "DataStreamHeader"; }
  std::string operator()(const ev::DataStreamChunk&) const { return "DataStreamChunk"; }
  std::string operator()(const ev::DataStreamTrailer&) const { return "DataStreamTrailer"; }
  std::string operator()(const ev::DataChannelBufferedAmountLowThresholdChanged&) const {
    return "DataChannelBufferedAmountLowThresholdChanged";
  }
  // The token is a credential: only the fact that one came is rendered.
  std::string operator()(const ev::RefreshToken& e) const {
    return "RefreshToken(url " + e.url + ", token <redacted>)";
  }
  // The text is the same for muting and unmuting; `muted` is not shown.
  std::string operator()(const ev::TrackMuted& e) const { return "TrackMuted(" + e.sid + ")"; }
  std::string operator()(const ev::SubscribedQualityUpdate&) const { return "SubscribedQualityUpdate"; }
  std::string operator()(const ev::PublisherAnswerApplied&) const { return "PublisherAnswerApplied"; }
  std::string operator()(const ev::LocalDataTrackInput&) const { return "LocalDataTrackInput"; }
  std::string operator()(const ev::RemoteDataTrackInput&) const { return "RemoteDataTrackInput"; }
  std::string operator()(const ev::EngineTaskStop&) const { return "EngineTaskStop"; }
  std::string operator()(const ev::Resuming&) const { return "Resuming"; }
  std::string operator()(const ev::Resumed&) const { return "Resumed"; }
  std::string operator()(const ev::SignalResumed&) const { return "SignalResumed"; }
  std::string operator()(const ev::Restarting&) const { return "Restarting"; }
  std::string operator()(const ev::Restarted&) const { return "Restarted"; }
  std::string operator()(const ev::SignalRestarted&) const { return "SignalRestarted"; }
  std::string operator()(const ev::Disconnected& e) const {
    return "Disconnected(" + disconnect_reason_name(e.reason) + ")";
  }
};
}  // namespace

std::string describe(const SessionEvent& event) { return std::visit(Describe{}, event); }
std::string describe(const EngineEvent& event) { return std::visit(Describe{}, event); }

}  // namespace tavix::rtc_engine
