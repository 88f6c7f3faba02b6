#pragma once
// The event journal: the human-readable log of the meeting that the cockpit
// shows under "Event log", and the per-room task that turns room events into
// its lines.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "rtc/room/room.hpp"

namespace tavix::diagnostics {

const char* connection_quality_name(room::ConnectionQuality q);  // "excellent", ...

enum class DisconnectReason {
  UnknownReason,
  ClientInitiated,
  DuplicateIdentity,
  ServerShutdown,
  ParticipantRemoved,
  RoomDeleted,
  StateMismatch,
  JoinFailure,
  Migration,
  SignalClose,
  RoomClosed,
  UserUnavailable,
  UserRejected,
  SipTrunkFailure,
  ConnectionTimeout,
  MediaFailure,
  AgentError,
};
const char* disconnect_reason_name(DisconnectReason r);  // the variant name

struct ParticipantRef {
  std::string identity;
  std::string name;  // display name, possibly empty
};

// What the journal reads of one room event.
struct JournalEvent {
  enum class Kind {
    ParticipantConnected,
    ParticipantDisconnected,
    LocalTrackPublished,
    LocalTrackUnpublished,
    TrackSubscribed,
    TrackUnsubscribed,
    TrackMuted,
    TrackUnmuted,
    ConnectionQualityChanged,
    Reconnecting,
    Reconnected,
    Disconnected,
    Other,  // anything else the room dispatches; ignored
  };
  Kind kind = Kind::Other;
  ParticipantRef participant;  // who the event is about, where it has one
  std::string track_name;      // the publication's name, where it has one
  room::ConnectionQuality quality = room::ConnectionQuality::Good;
  DisconnectReason reason = DisconnectReason::UnknownReason;
};

// The journal's reading of a room event: who it is about, the track's name
// and the quality or reason, with `Other` for the events it ignores.
JournalEvent journal_event(const room::RoomEvent& event);

// Appends one entry (dropping the oldest beyond 500) and emits
// "journal-appended" with it after the lock is released. Must not be called
// with the state's lock held.
void journal_append(DiagnosticsState& state, const DiagnosticsApp& app, std::string_view category,
                    std::string_view message);

// The display name when it holds anything but white space, else the identity.
std::string participant_label(std::string_view display_name, std::string_view identity);

// "window 42 share", "webcam", "a track" or the name between apostrophes.
std::string track_label(std::string_view track_name);

// The per-room task. Ends when the room disconnects, when its event channel
// closes, or when an event arrives after a newer join.
Task<void> event_journal_loop(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
                              std::string room_name, room::RoomEventReceiver events);

// The per-room items cleared when the room goes away; then the generation
// moves on unless a newer join already moved it.
void reset_after_disconnect(DiagnosticsState& state, std::uint64_t generation);

}  // namespace tavix::diagnostics
