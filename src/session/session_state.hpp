#pragma once
// The meeting state: one per process, created empty at start-up and kept as
// managed state until the process ends. Commands, per-room tasks and threads
// reach it through the shell.
//
// Rules: the state mutex guards only `joined`; nobody holds it across a wait.
// A long operation takes its asynchronous lock first and the state mutex only
// briefly inside it, never the other way round. The policy bytes and the
// flags are read and written without the mutex.
//
// The meeting core owns what goes into `JoinedRoom`; the fields here are the
// ones the command layer reads. It adds its own as it is built.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "presence/presence.hpp"
#include "rtc/room/room_api.hpp"
#include "session/async_lock.hpp"

namespace tavix::session {

enum class RemoteControlPolicy : std::uint8_t { off = 0, ask = 1, automatic = 2 };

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
  std::uint64_t share_id = 0;
  std::uint32_t window_id = 0;
  std::shared_ptr<std::atomic<std::uint8_t>> remote_control_allowed = std::make_shared<std::atomic<std::uint8_t>>(0);
};

struct JoinedRoom {
  std::string room_id;
  std::string room_name;
  std::string local_identity;
  std::vector<ShareEntry> shares;                      // in share order
  std::shared_ptr<LiveMicrophone> microphone;          // none until published
  std::shared_ptr<SpeakerPlayout> playout;             // none until the join's playout step
  std::shared_ptr<room::Room> room;                    // the room connection of this join
  std::shared_ptr<presence::PresenceRoster> presence;  // this join's roster
};

class SessionState {
 public:
  // The locks wait on `executor` (the process runtime by default).
  SessionState();
  explicit SessionState(Executor executor);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  std::shared_ptr<std::atomic<std::uint64_t>> room_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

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
};

// Device choices kept for the life of the process; unset at start.
struct AudioDevicePreferences {
  std::mutex mutex;
  std::optional<std::string> recording_device;
  std::optional<std::string> playout_device;
};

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
