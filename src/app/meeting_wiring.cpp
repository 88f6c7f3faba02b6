#include "app/meeting_wiring.hpp"

#include "chat/chat.hpp"
#include "commands/diagnostics_commands.hpp"
#include "compositor/web_views.hpp"
#include "diagnostics/room_start.hpp"
#include "meeting/close.hpp"
#include "meeting/share_pump.hpp"
#include "meeting/share_source_metadata.hpp"
#include "meeting/share_watchdog.hpp"
#include "meeting/wedge_recovery.hpp"
#include "presence/presence.hpp"
#include "remote_control/service.hpp"
#include "share_priority/share_priority.hpp"
#ifdef TAVIX_HAVE_SUBSCRIBER
#include "subscriber/feed.hpp"
#endif

#ifdef TAVIX_HAVE_AUDIO
#include "audio/audio_session.hpp"
#include "audio/device_watcher.hpp"
#include "commands/audio_commands.hpp"
#include "commands/share_audio_commands.hpp"
#endif

namespace tavix::app {
namespace {

#ifdef TAVIX_HAVE_AUDIO
// The audio subsystem's prepared microphone behind the meeting core's opaque
// handle.
struct WrappedMicrophone final : meeting::PreparedMicrophone {
  explicit WrappedMicrophone(audio::PreparedMicrophone prepared) : prepared(std::move(prepared)) {}
  audio::PreparedMicrophone prepared;
};

audio::PreparedMicrophone& unwrap(meeting::PreparedMicrophone& mic) {
  return static_cast<WrappedMicrophone&>(mic).prepared;
}

// Coroutines of their own with their arguments by value, so that nothing
// they use lives in a closure.
Task<expected<void, std::string>> publish_microphone(std::shared_ptr<meeting::PreparedMicrophone> mic,
                                                     room_model::Room room) {
  auto published = co_await audio::publish_microphone_track(room, unwrap(*mic));
  if (!published) co_return unexpected(published.error().display());
  co_return expected<void, std::string>{};
}

Task<expected<void, std::string>> unpublish_microphone(std::shared_ptr<meeting::PreparedMicrophone> mic,
                                                       room_model::Room room) {
  auto track = unwrap(*mic).track;
  auto done = co_await audio::unpublish_microphone_track(room, track);
  if (!done) co_return unexpected(done.error().display());
  co_return expected<void, std::string>{};
}

meeting::AudioHooks audio_hooks(shell::Shell* sh) {
  meeting::AudioHooks hooks;
  hooks.prepare_microphone = [sh](std::optional<std::string> device,
                                  bool muted) -> expected<std::shared_ptr<meeting::PreparedMicrophone>, std::string> {
    auto prepared = audio::prepare_microphone(std::move(device), muted, sh->runtime());
    if (!prepared) return unexpected(prepared.error().display());
    return std::make_shared<WrappedMicrophone>(std::move(*prepared));
  };
  hooks.publish_microphone_track = publish_microphone;
  hooks.unpublish_microphone_track = unpublish_microphone;
  hooks.mute_track = [](meeting::PreparedMicrophone& mic) { unwrap(mic).track.mute(); };
  hooks.microphone_record =
      [](std::shared_ptr<meeting::PreparedMicrophone> mic) -> std::shared_ptr<session::LiveMicrophone> {
    return audio::microphone_record_from_prepared(unwrap(*mic));
  };
  hooks.enable_playout =
      [](std::optional<std::string> device) -> expected<std::shared_ptr<session::SpeakerPlayout>, std::string> {
    auto playout = audio::enable_playout(std::move(device));
    if (!playout) return unexpected(playout.error());
    return std::shared_ptr<session::SpeakerPlayout>(std::move(*playout));
  };
  hooks.preferred_devices = [sh]() -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    auto preferences = sh->state().get<audio::AudioDevicePreferences>();
    if (!preferences) return {};
    return {preferences->recording_device_id(), preferences->playout_device_id()};
  };
  return hooks;
}
#endif

class MeetingService final : public services::Meeting {
 public:
  void load_share_preferences(const std::filesystem::path& dir) override { share_priority::load_preferences(dir); }
  Task<void> leave_room(shell::Shell& shell, session::SessionState& session) override {
    // Named: this compiler destroys a temporary made inside a co_await
    // expression twice.
    const auto app = meeting_app(shell);
    co_await meeting::leave_room(app, session);
  }
};

}  // namespace

meeting::MeetingApp meeting_app(shell::Shell& shell) {
  meeting::MeetingApp app;
  app.events = &shell;
  app.runtime = &shell.runtime();
  shell::Shell* sh = &shell;
  // Data-channel receivers: chat today; pointers, drawing, plug-ins, remote
  // control and the assistant join here with their issues.
  app.hooks.start_receivers = [sh](const meeting::RoomServiceContext& room) {
    chat::ReceiveContext context;
    context.events = sh;
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    chat::start_for_room(sh->runtime(), *room.view, context);
    // Remote control: one service for the process, one receiver per join.
    auto rc = remote_control::Service::current();
    if (!rc) {
      if (auto session = sh->state().get<session::SessionState>()) {
        rc = std::make_shared<remote_control::Service>(
            session, *sh, sh->runtime(), remote_control_core::RemoteControlCore::instance(), system_clocks());
        remote_control::Service::install(rc);
      }
    }
    if (rc) rc->start_receiver({room.view, room.identity, room.generation, room.join_generation});
  };
  // Control ends with the room, and with each share.
  app.hooks.revoke_all_remote_control = [] {
    if (auto rc = remote_control::Service::current()) rc->revoke_all();
  };
  app.hooks.share.revoke_window_remote_control = [](std::uint32_t window_id, std::string reason) {
    if (auto rc = remote_control::Service::current()) rc->revoke_window(window_id, reason);
  };
  app.hooks.start_presence = [sh](const meeting::RoomServiceContext& room) {
    presence::WatchContext context;
    context.events = sh;
    context.room = room.view;
    context.roster = room.participants;
    context.room_name = room.room_name;
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    presence::start_for_room(sh->runtime(), std::move(context), room.identity, room.display_name);
  };
  app.hooks.start_diagnostics = [sh](const meeting::RoomServiceContext& room) {
    diagnostics::start_for_room(diagnostics_commands::diagnostics_app(*sh), room.view, room.room_name, room.server_url,
                                room.identity);
  };
#ifdef TAVIX_HAVE_AUDIO
  app.hooks.audio = audio_hooks(sh);
  app.hooks.start_audio_device_watcher = [sh](const meeting::RoomServiceContext& room,
                                              std::shared_ptr<session::StopSignal> stop) {
    auto hooks = audio_commands::device_watcher_hooks(sh->state().get<session::SessionState>(),
                                                      sh->state().get<audio::AudioDevicePreferences>(), sh);
    audio::start_audio_device_watcher(std::move(hooks), room.generation, room.join_generation, std::move(stop), {},
                                      sh->runtime());
  };
  app.hooks.start_remote_audio_logger = [sh](const meeting::RoomServiceContext& room) {
    audio::spawn_remote_audio_logger(room.room, room.generation, room.join_generation, sh->runtime());
  };
  // Window and system audio: the share start tells the pages the new share's
  // audio state; the share stop gives up its claim; the join starts the
  // repair after reconnects; the close takes every publication down.
  app.hooks.share.start_share_audio = [sh](std::shared_ptr<const meeting::MeetingApp>,
                                           std::shared_ptr<session::SessionState> session,
                                           std::uint32_t window_id) -> Task<void> {
    if (session) sh->emit_all("share-audio-state-changed", audio::share_audio_state(*session, window_id).to_json());
    co_return;
  };
  app.hooks.share.release_screen_audio_claim = [](session::JoinedRoom& joined, std::uint64_t serial) {
    std::vector<meeting::ScreenAudioChange> changes;
    for (const auto& action : audio::release_share_audio_claim(joined, serial))
      changes.push_back({action.scope, action.kind == audio::ScreenAudioAction::Kind::Publish});
    return changes;
  };
  app.hooks.share.apply_screen_audio_changes = [sh](std::shared_ptr<const meeting::MeetingApp>,
                                                    std::vector<meeting::ScreenAudioChange> changes) {
    std::vector<audio::ScreenAudioAction> actions;
    for (const auto& change : changes)
      actions.push_back(
          {change.wanted ? audio::ScreenAudioAction::Kind::Publish : audio::ScreenAudioAction::Kind::Unpublish,
           change.scope});
    audio::apply_screen_audio_actions_later(share_audio_commands::screen_audio_context(*sh), std::move(actions));
  };
  app.hooks.start_screen_audio_repair = [sh](const meeting::RoomServiceContext& room,
                                             room_model::RoomEventReceiver events) {
    sh->runtime().spawn("screen-audio-repair", audio::repair_screen_audio_after_reconnect(
                                                   share_audio_commands::screen_audio_context(*sh), std::move(events),
                                                   audio::GenerationStamp{room.generation, room.join_generation}));
  };
  app.hooks.stop_screen_audio =
      [sh](std::map<session::ScreenAudioScope, std::shared_ptr<session::ScreenAudioPublicationRecord>> publications) {
        return audio::unpublish_screen_audio_publications(share_audio_commands::screen_audio_context(*sh),
                                                          std::move(publications));
      };
#endif
#ifdef TAVIX_HAVE_SUBSCRIBER
  // Each join's feed opens every window shared with us and reports a lost
  // room.
  app.hooks.start_compositor_feed = [sh](const meeting::RoomServiceContext& room, room_model::RoomEventReceiver events,
                                         std::shared_ptr<UnboundedChannel<rtc_engine::DisconnectReason>> loss) {
    subscriber::spawn_compositor_feed(*sh, std::move(events), room.view, room.identity, room.generation,
                                      room.join_generation, std::move(loss));
  };
#endif
  // Close and loss: every remote window's video child and overlays go.
  app.hooks.remove_all_windows = [sh] { return compositor::remove_all_windows(*sh); };
  app.hooks.window_labels = [sh] { return sh->window_labels(); };
  // Sharing: a region share keeps its own region window out of the capture.
  app.hooks.share.region_window_x_id = [sh](const std::string& label) { return sh->x_window_id(label); };
  // A running share's tasks and its wedged-encoder recovery.
  app.hooks.share.spawn_source_metadata = meeting::spawn_share_source_metadata;
  app.hooks.share.spawn_frame_pump = meeting::spawn_share_frame_pump;
  app.hooks.share.spawn_watchdog = meeting::spawn_share_capture_watchdog;
  app.hooks.share.make_wedged_encoder_callback = [](meeting::WedgedEncoderArgs args) {
    return meeting::make_wedged_encoder_callback(std::move(args));
  };
  return app;
}

std::shared_ptr<services::Meeting> make_meeting_service() { return std::make_shared<MeetingService>(); }

}  // namespace tavix::app
