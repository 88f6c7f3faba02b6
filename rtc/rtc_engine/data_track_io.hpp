#pragma once
// What the engine carries between the server and the data-track managers
// (the local one, which publishes data tracks, and the remote one, which
// receives them): the managers' inputs, which travel as engine events, and
// the outputs the engine's forwarding tasks take from them.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rtc/protocol/livekit.hpp"

namespace tavix::rtc_engine::data_track {

// Tells a manager to stop; sent when the room closes.
struct Shutdown {};
// The engine came back on a new session: what the server knew of this
// client's data tracks and subscriptions is gone.
struct Restarted {};
// One binary message of the server's "_data_track" channel.
struct ReceivedPacket {
  std::string bytes;
};
// The data tracks of the remote participants named in a join response or a
// participant update. Each entry lists all of that participant's tracks; a
// participant that left lists none. A join's table is `complete`: a
// participant it leaves out is no longer in the room.
struct ParticipantDataTracks {
  std::string identity;
  std::string sid;
  bool left = false;
  std::vector<livekit::DataTrackInfo> tracks;
};
struct PublicationUpdates {
  std::vector<ParticipantDataTracks> participants;
  bool complete = false;
};
// The table of `participants` without the local participant.
PublicationUpdates publication_updates(const google::protobuf::RepeatedPtrField<livekit::ParticipantInfo>& participants,
                                       const std::string& local_identity, bool complete);

// The server's refusal of a publish arrives as a RequestResponse naming it.
using LocalInput = std::variant<Shutdown, Restarted, livekit::PublishDataTrackResponse,
                                livekit::UnpublishDataTrackResponse, livekit::RequestResponse>;
using RemoteInput =
    std::variant<Shutdown, Restarted, ReceivedPacket, livekit::DataTrackSubscriberHandles, PublicationUpdates>;

// A packet is an immutable shared buffer; a frame is the packets of one
// data-track frame, in order.
using Packet = std::shared_ptr<const std::string>;
using Frame = std::vector<Packet>;
inline Packet make_packet(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

struct PublishRequest {
  uint16_t handle = 0;
  std::string name;
  livekit::Encryption_Type encryption = livekit::Encryption_Type_NONE;
};
struct UnpublishRequest {
  uint16_t handle = 0;
};
using LocalOutput = std::variant<PublishRequest, UnpublishRequest, Frame>;

// A remote track notice is the manager's own value; the engine hands it to
// the room unchanged.
struct TrackPublished {
  livekit::DataTrackInfo info;
  std::string publisher_identity;
};
struct TrackUnpublished {
  std::string track_sid;
};
using RemoteOutput = std::variant<livekit::UpdateDataSubscription, TrackPublished, TrackUnpublished>;

}  // namespace tavix::rtc_engine::data_track
