#pragma once
// The calls a share makes into the parts that run it once it has started and
// that add its audio: the frame pump, the source-metadata task, the capture
// watchdog and the wedged-encoder recovery; the screen-audio steps of the
// start and the claim release of the stop. A call left empty is a part not
// built yet: the start and the stop skip it.
//
// Every task gets the cancellation token the share entry keeps for it
// (the watchdog's is kept nowhere); the task watches it at every wait and
// ends once it is cancelled, which is how the share stop aborts it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/capture_target.hpp"
#include "share/publisher/encoder_health.hpp"

namespace tavix::meeting {

struct MeetingApp;

// What every share task is given. `app` is the meeting core's view of the
// application, kept alive by the task.
struct ShareTaskBase {
  std::shared_ptr<const MeetingApp> app;
  std::shared_ptr<session::SessionState> session;
  std::shared_ptr<session::RoomConnection> room;
  session::Generation generation;
  std::uint64_t join_generation = 0;
  std::uint32_t window_id = 0;
};

// The browser address of a window share, read every second.
struct SourceMetadataTaskArgs : ShareTaskBase {
  capture::CaptureTarget target;
  std::string title;
  std::string share_instance;
  CancellationToken cancel;
};

struct FramePumpArgs : ShareTaskBase {
  publisher::ShareKind kind = publisher::ShareKind::window;
  capture::CaptureTarget target;
  session::ShareFrameCells cells;
  std::shared_ptr<session::PublishedTrackSlot> published_track;
  std::optional<CancellationToken> metadata_task;
  CancellationToken cancel;
};

struct WatchdogArgs : ShareTaskBase {
  std::shared_ptr<capture::CaptureStatus> status;
  CancellationToken frame_pump;  // the pump's token
  CancellationToken cancel;      // cancelled only when the start itself is undone
};

struct WedgedEncoderArgs : ShareTaskBase {
  std::string share_instance;
  std::uint32_t recovery_generation = 0;
};

// One change of the set of wanted screen-audio sources.
struct ScreenAudioChange {
  session::ScreenAudioScope scope;
  bool wanted = false;
};

struct OverlayRequest {
  std::uint32_t window_id = 0;
  std::string identity;
  bool display = false;
  bool custom_border = false;
  bool region = false;
  std::optional<std::string> color;
};
struct OverlayShown {
  bool shown = false;
  bool excluded = false;  // left out of the capture
  bool custom = false;    // draws our own border
};

// What a share start reaches outside the meeting core; the defaults are the
// process's registry, catalog and X server.
struct ShareEnvironment {
  capture::CaptureEnvironment capture;
  std::chrono::steady_clock::duration first_frame_limit = std::chrono::seconds(5);
  std::uint32_t own_pid = 0;  // 0: this process
  // Starts the share's capture; tests put a capture of their own here.
  std::function<Result<std::unique_ptr<capture::CaptureHandle>>(std::uint32_t token, bool custom_indicator,
                                                                std::unique_ptr<capture::FrameSink> sink,
                                                                capture::CaptureEnvironment env)>
      start_capture = [](std::uint32_t token, bool custom_indicator, std::unique_ptr<capture::FrameSink> sink,
                         capture::CaptureEnvironment env) {
        return capture::start_capture(token, custom_indicator, std::move(sink), std::move(env));
      };
};

struct ShareHooks {
  ShareEnvironment environment;

  // Started in this order after the publication; each returns at once.
  std::function<void(SourceMetadataTaskArgs)> spawn_source_metadata;  // window shares only
  std::function<void(FramePumpArgs)> spawn_frame_pump;
  std::function<void(WatchdogArgs)> spawn_watchdog;
  std::function<publisher::WedgedEncoderRecovery(WedgedEncoderArgs)> make_wedged_encoder_callback;

  // Screen audio. `start_share_audio` runs after the commit (the entry is
  // in the list then). `release_screen_audio_claim` runs under the state
  // mutex with the joined room and the entry's serial; its changes go to
  // `apply_screen_audio_changes`, which the stop does not wait for.
  std::function<Task<void>(std::shared_ptr<const MeetingApp>, std::shared_ptr<session::SessionState>,
                           std::uint32_t window_id)>
      start_share_audio;
  std::function<std::vector<ScreenAudioChange>(session::JoinedRoom&, std::uint64_t serial)> release_screen_audio_claim;
  std::function<void(std::shared_ptr<const MeetingApp>, std::vector<ScreenAudioChange>)> apply_screen_audio_changes;

  // The overlay over a shared target, the hover tab and remote control:
  // empty until their parts land; an empty `present_overlay` answers that
  // the overlay is unavailable (see share_indicator.hpp).
  std::function<expected<OverlayShown, std::string>(const OverlayRequest&)> present_overlay;
  std::function<void(std::uint32_t window_id)> remove_overlay;
  std::function<void(std::uint32_t window_id, std::string reason)> revoke_window_remote_control;
  // The hover tab's attachment follows a stopped share's window to its new
  // token; true when it moved.
  std::function<bool(std::uint32_t old_token, std::uint32_t new_token)> retarget_hover_tab;
  std::function<void(std::uint32_t window_id)> clear_window_escalations;
  // Drops the window's entries in remote control's key-target table.
  std::function<void(std::uint32_t window_id)> forget_key_targets;
  // The X id of the shell window with a region-window label.
  std::function<std::optional<std::uint32_t>(const std::string& label)> region_window_x_id;
};

}  // namespace tavix::meeting
