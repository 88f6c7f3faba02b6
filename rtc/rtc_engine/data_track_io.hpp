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
// One binary message of the server's "_data_track" channel.
struct ReceivedPacket {
  std::string bytes;
};

using LocalInput = std::variant<Shutdown, livekit::PublishDataTrackResponse, livekit::UnpublishDataTrackResponse>;
using RemoteInput = std::variant<Shutdown, ReceivedPacket, livekit::DataTrackSubscriberHandles>;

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
