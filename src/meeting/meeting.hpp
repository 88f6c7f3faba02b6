#pragma once
// The meeting core's view of the application: where its events go, the
// runtime its tasks run on, the backend it asks for tokens, and the calls
// into subsystems that start and end with a room. A call left empty is a
// subsystem not built yet: the join and the close skip it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "meeting/share_hooks.hpp"
#include "services/transport/backend_http.hpp"
#include "session/state/session_state.hpp"
#include "shell/ui_events.hpp"

namespace tavix::meeting {

inline constexpr std::string_view kCoreTarget = "desktop_lib::meeting_core";
inline constexpr std::string_view kSessionTarget = "desktop_lib::session";

using session::Generation;
using session::SessionState;

// What a per-room service is started with. It ends itself once `generation`
// no longer holds `join_generation`.
struct RoomServiceContext {
  std::shared_ptr<room_connection::RoomConnection> connection;
  room::Room room;
  std::string room_name;  // the record's name
  std::string livekit_room;
  std::string server_url;
  std::string identity;
  std::string display_name;
  std::shared_ptr<room::RoomView> view;                    // the room as the per-room services see it
  std::shared_ptr<presence::PresenceRoster> participants;  // set from the commit on
  Generation generation;
  std::uint64_t join_generation = 0;
};

// The opaque prepared microphone of the audio subsystem.
struct PreparedMicrophone {
  virtual ~PreparedMicrophone() = default;
};

// The microphone and speaker calls of the join's media start-up. The
// blocking ones run on the runtime's blocking pool.
struct AudioHooks {
  std::function<expected<std::shared_ptr<PreparedMicrophone>, std::string>(std::optional<std::string> device,
                                                                           bool muted)>
      prepare_microphone;  // blocking
  std::function<Task<expected<void, std::string>>(std::shared_ptr<PreparedMicrophone>, room::Room)>
      publish_microphone_track;
  std::function<void(PreparedMicrophone&)> mute_track;
  std::function<Task<expected<void, std::string>>(std::shared_ptr<PreparedMicrophone>, room::Room)>
      unpublish_microphone_track;
  std::function<std::shared_ptr<session::LiveMicrophone>(std::shared_ptr<PreparedMicrophone>)> microphone_record;
  std::function<expected<std::shared_ptr<session::SpeakerPlayout>, std::string>(std::optional<std::string> device)>
      enable_playout;  // blocking
  // Preferred device ids (recording, playout), each optional.
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()> preferred_devices;
};

struct MeetingHooks {
  // Join, in the join's order.
  std::function<void(const RoomServiceContext&)> start_receivers;  // data-channel receivers (chat, ...)
  std::function<void(const RoomServiceContext&)> start_presence;
  // The receiving side's feed of this room: it reads `events`, keeps the
  // remote windows in step with the room and sends the reason of a
  // disconnect once on `room_loss` (closing it when it ends). Left empty,
  // the join runs a feed that only reports the loss.
  std::function<void(const RoomServiceContext&, room::RoomEventReceiver events,
                     std::shared_ptr<UnboundedChannel<rtc_engine::DisconnectReason>> room_loss)>
      start_compositor_feed;
  std::function<void(const RoomServiceContext&)> start_diagnostics;
  AudioHooks audio;
  std::function<void(const RoomServiceContext&, std::shared_ptr<session::StopSignal>)> start_audio_device_watcher;
  std::function<void(const RoomServiceContext&)> start_remote_audio_logger;
  // Window and system audio: the per-room repair after reconnects, given the
  // room connection's own event receiver (started whether or not audio is
  // switched off), and, at the close, the take-down of every publication.
  std::function<void(const RoomServiceContext&, room::RoomEventReceiver)> start_screen_audio_repair;
  std::function<Task<void>(std::map<session::ScreenAudioScope, std::shared_ptr<session::ScreenAudioPublicationRecord>>)>
      stop_screen_audio;
  // Close, in the close's order.
  std::function<void()> reset_hover_tab;
  std::function<void()> revoke_all_remote_control;
  std::function<void()> hide_window_picker;
  std::function<Task<void>(const session::Turn& join)> stop_camera;  // under the close's join turn
  std::function<Task<void>()> remove_all_windows;
  std::function<std::vector<std::string>()> window_labels;
  std::function<Task<Result<void>>(std::string label)> close_region_window;
  // Sharing: the tasks of a running share, its audio, its overlay.
  ShareHooks share;
};

struct MeetingApp {
  shell::UiEvents* events = nullptr;                    // not owned
  Runtime* runtime = nullptr;                           // null: the process runtime
  transport::backend_http::Backend* backend = nullptr;  // null: the process backend
  MeetingHooks hooks;

  Runtime& rt() const { return runtime ? *runtime : process_runtime(); }
  transport::backend_http::Backend& back() const {
    return backend ? *backend : transport::backend_http::process_backend();
  }
  void emit(std::string_view event, const json::OrderedJson& payload) const {
    if (events) events->emit_all(event, payload);
  }
};

// TAVIX_DISABLE_AUDIO: on when set, not empty and, trimmed, none of "0",
// "no", "off", "false" in any letter case.
bool audio_disabled_value(const std::optional<std::string>& value);
bool audio_disabled();

}  // namespace tavix::meeting
