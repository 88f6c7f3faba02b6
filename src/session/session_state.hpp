#pragma once
// The meeting state: one per process, created empty at start-up and kept as
// managed state until the process ends. Commands, per-room tasks and threads
// reach it through the shell.
//
// Rules: the state mutex guards only `joined`; nobody holds it across a wait.
// A long operation takes its asynchronous lock first and the state mutex only
// briefly inside it, never the other way round. Lock order: `join_lock`,
// then any one of the other five (which have no order among themselves),
// then the state mutex. The policy bytes and the flags are read and written
// without the mutex.
//
// The room generation: every close adds 1 at its start; a join adds 1 after
// the close it runs first, and 1 more when its token request or connection
// then fails; a room loss moves it from its own value by one compare-and-set
// before its close adds 1 again. A per-room task keeps the counter and its
// start value and ends itself once they differ.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "presence/presence.hpp"
#include "room_connection/room_connection.hpp"
#include "rooms/room_record.hpp"
#include "rtc/room/room.hpp"
#include "session/async_lock.hpp"
#include "session/screen_audio_scopes.hpp"

namespace tavix::session {

enum class RemoteControlPolicy : std::uint8_t { off = 0, ask = 1, automatic = 2 };

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;
using room_connection::RoomConnection;

// The published microphone. The audio subsystem derives its record from this
// and keeps its track and publication beside the muted flag.
struct LiveMicrophone {
  virtual ~LiveMicrophone() = default;
  std::atomic<bool> muted{true};
};

// The speaker playout of a joined room; the audio subsystem derives from it.
struct SpeakerPlayout {
  virtual ~SpeakerPlayout() = default;
};

// The audio-device watcher's stop signal: the close sets it and then closes
// it; the watcher ends on either.
struct StopSignal {
  explicit StopSignal(Executor executor) : channel(executor) {}
  std::atomic<bool> stopped{false};
  UnboundedChannel<bool> channel;
  void stop() {
    stopped = true;
    channel.send(true);
    channel.close();
  }
};

// One local share. The remote-control switch is flipped by atomic exchange.
struct ShareEntry {
  std::uint64_t serial = 0;
  std::uint32_t window_id = 0;
  std::string title;
  std::uint8_t kind = 0;  // 0 window, 1 display, 2 region
  std::shared_ptr<std::atomic<std::uint8_t>> remote_control_allowed = std::make_shared<std::atomic<std::uint8_t>>(0);
  // The share's audio: the scope the share start found (a window's program,
  // or the system for displays and regions), whether the sharer wants it,
  // whether it can be (or still is) captured, and the last failure.
  std::optional<ScreenAudioScope> audio_scope;
  bool audio_enabled = false;
  bool audio_available = false;
  std::optional<std::string> audio_error;
};

// A live window or system audio publication; the audio subsystem derives
// its record from this.
struct ScreenAudioPublicationRecord {
  virtual ~ScreenAudioPublicationRecord() = default;
  // Not stopped, and neither its capture nor its delivery failed.
  virtual bool live() const = 0;
};

struct JoinedRoom {
  rooms::RoomRecord record;                                // as the join stored it, after the learned display name
  std::string identity;                                    // the local participant identity
  std::vector<ShareEntry> shares;                          // in commit order, at most four
  std::shared_ptr<LiveMicrophone> microphone;              // none until the join's microphone step
  std::shared_ptr<SpeakerPlayout> playout;                 // none until the join's playout step
  std::shared_ptr<RoomConnection> room;                    // the room connection of this join
  std::shared_ptr<room_model::RoomView> view;              // the room as the per-room services see it
  std::shared_ptr<presence::PresenceRoster> participants;  // this join's roster
  std::shared_ptr<StopSignal> device_watch_stop;           // stops the audio-device watcher
  // Window and system audio: which scopes the shares want, and the one
  // publication per live scope.
  ScreenAudioScopes screen_audio_scopes;
  std::map<ScreenAudioScope, std::shared_ptr<ScreenAudioPublicationRecord>> screen_audio_publications;
};

// What `current_room` answers.
struct CurrentRoom {
  room_model::Room room;
  std::shared_ptr<presence::PresenceRoster> participants;
  std::string name;
};

class SessionState {
 public:
  // The locks wait on `executor` (the process runtime by default).
  SessionState();
  explicit SessionState(Executor executor);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  Generation room_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex mutex;                  // guards `joined` only
  std::optional<JoinedRoom> joined;  // none: no room joined

  AsyncLock join_lock;
  AsyncLock mic_lock;
  AsyncLock camera_lock;
  AsyncLock share_lock;
  AsyncLock share_audio_lock;
  AsyncLock audio_device_lock;

  std::atomic<std::uint64_t> share_serial{1};
  std::atomic<std::uint8_t> remote_control_effective_policy{static_cast<std::uint8_t>(RemoteControlPolicy::ask)};
  std::atomic<std::uint8_t> remote_control_chosen_policy{static_cast<std::uint8_t>(RemoteControlPolicy::ask)};
  std::atomic<bool> mic_muted{true};  // the mute preference
  std::atomic<bool> camera_wanted{false};
  std::atomic<bool> camera_self_heal_running{false};

  // The live microphone's muted flag when one is published, else the
  // preference (so: muted while no microphone track exists).
  bool is_mic_muted();
  // The window ids of the local shares in share order; empty without a room.
  std::vector<std::uint32_t> shared_window_ids();
  bool is_window_shared(std::uint32_t window_id);
  std::optional<CurrentRoom> current_room();
  // The joined room's name, or none.
  std::optional<std::string> current_room_name();
  // The room connection and the local identity; every data sender uses it.
  std::optional<std::pair<std::shared_ptr<RoomConnection>, std::string>> room_and_identity();
  // The name to show for a remote participant: trimmed, or "A participant"
  // when empty or shaped like a machine id.
  std::string participant_display_name(std::string_view identity);
  // Whether the joined room is this very connection (by identity, not name).
  bool is_joined_connection(const RoomConnection* connection);
};

// "A participant" for an empty name or one shaped like a machine id (an
// 8-4-4-4-12 hexadecimal id, "web-" and such an id, or 32 hexadecimal
// digits); else the name trimmed.
std::string display_name_for(std::string_view name);

struct CaptureFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
};

struct CameraDevicePreferences {
  std::mutex device_mutex;
  std::optional<std::string> device_id;
  std::mutex format_mutex;
  std::optional<CaptureFormat> format;
};

}  // namespace tavix::session
