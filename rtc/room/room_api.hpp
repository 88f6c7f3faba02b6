#pragma once
// What the per-room services (presence, chat, diagnostics, ...) see of a
// joined room: participant snapshots, the room's event stream and data
// publishing. The room model implements `Room`; tests use an in-memory one.
//
// Participants travel as value snapshots taken when the event was raised, so
// a consumer never holds a lock of the room model.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"

namespace tavix::room {

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };
enum class DataPacketKind { Reliable, Lossy };

struct Publication {
  std::string sid;
  std::string name;
  TrackSource source = TrackSource::Unknown;
  bool muted = false;
};

struct Participant {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  bool speaking = false;
  bool is_local = false;
  std::vector<Publication> publications;
};

struct DataPacket {
  std::string payload;
  std::optional<std::string> topic;
  bool reliable = true;
  std::vector<std::string> destination_identities;  // empty: everyone
};

namespace event {
struct ParticipantConnected {
  Participant participant;
};
struct ParticipantDisconnected {
  Participant participant;
};
struct TrackPublished {
  Participant participant;
  Publication publication;
};
struct TrackUnpublished {
  Participant participant;
  Publication publication;
};
struct TrackMuted {
  Participant participant;
  Publication publication;
};
struct TrackUnmuted {
  Participant participant;
  Publication publication;
};
struct ParticipantMetadataChanged {
  Participant participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  Participant participant;
  std::string old_name;
  std::string name;
};
struct ActiveSpeakersChanged {
  std::vector<Participant> speakers;
};
struct DataReceived {
  std::shared_ptr<const std::string> payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::optional<Participant> participant;  // absent unless an identified remote participant sent it
};
// The local connection ended; `reason` is the disconnect reason's name
// ("ClientInitiated", "ServerShutdown", ...).
struct Disconnected {
  std::string reason;
};
}  // namespace event

using RoomEvent =
    std::variant<event::ParticipantConnected, event::ParticipantDisconnected, event::TrackPublished,
                 event::TrackUnpublished, event::TrackMuted, event::TrackUnmuted, event::ParticipantMetadataChanged,
                 event::ParticipantNameChanged, event::ActiveSpeakersChanged, event::DataReceived, event::Disconnected>;

using RoomEventReceiver = std::shared_ptr<UnboundedChannel<RoomEvent>>;

class Room {
 public:
  virtual ~Room() = default;
  // A new listener of every later event; its channel closes when the room's
  // dispatcher goes away.
  virtual RoomEventReceiver subscribe() = 0;
  // Remote participants keyed by identity.
  virtual std::map<std::string, Participant> remote_participants() = 0;
  virtual Participant local_participant() = 0;
  // Completes when the packet is handed to the engine.
  virtual Task<Result<void>> publish_data(DataPacket packet) = 0;
};

}  // namespace tavix::room
