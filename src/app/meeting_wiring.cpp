/*
 * Binds the meeting core to the shell and to the features that run beside a meeting. `meeting_app`
 * builds a set of hooks that the core calls as rooms are joined and left and as shares start and
 * stop; most of them capture the shell pointer and look up the session or the remote-control
 * service at the moment of the call. The join hooks pass the room's two generation numbers on to
 * most of what they start. `install_meeting_readers` separately gives the region windows their
 * view of sessions, drawing and remote control. Audio, camera and subscriber hooks exist only in
 * builds that have those parts.
 */
#include "app/meeting_wiring.hpp"

#include "ai_chat/session.hpp"
#include "commands/ai_chat_topic_commands.hpp"
#include "commands/capture_commands.hpp"
#include "commands/diagnostics_commands.hpp"
#include "commands/hover_tab_commands.hpp"
#include "commands/region_commands.hpp"
#include "commands/remote_control_commands.hpp"
#include "diagnostics/cockpit/room_start.hpp"
#include "meeting/close.hpp"
#include "meeting/share_pump.hpp"
#include "meeting/share_source_metadata.hpp"
#include "meeting/share_watchdog.hpp"
#include "meeting/wedge_recovery.hpp"
#include "overlays/draw/draw.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/presentation.hpp"
#include "overlays/telepointer/receiver.hpp"
#include "plugins/bus.hpp"
#include "remote_control/sessions/host_clipboard.hpp"
#include "remote_control/sessions/host_injection.hpp"
#include "remote_control/sessions/service.hpp"
#include "services/chat/chat.hpp"
#include "services/presence/presence.hpp"
#include "session/share_priority/share_priority.hpp"
#include "share/capture/region_view_options.hpp"
#include "view/compositor/web_views.hpp"
#ifdef TAVIX_HAVE_SUBSCRIBER
#include "view/subscriber/feed.hpp"
#endif

#ifdef TAVIX_HAVE_CAMERA
#include "commands/camera_commands.hpp"
#endif

#ifdef TAVIX_HAVE_AUDIO
#include "ai_chat/ducking.hpp"
#include "app/audio_hooks.hpp"
#include "commands/audio_commands.hpp"
#include "commands/share_audio_commands.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/device_watcher.hpp"
#endif

namespace tavix::app {

namespace sessions = remote_control::sessions;
namespace {

// Holds nothing between calls: leaving a room builds a fresh set of hooks from the shell it is
// given. Shell and session come by reference, so both must outlive the returned task.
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

// A region window closed at the end of a room. By value: the task may
// outlive the call that made it.
Task<Result<void>> close_region_window(shell::Shell* shell, std::string label) {
  // The shell is held as a bare pointer and must still exist when the task runs; the label is the
  // task's own copy.
  co_return region_window::close(*shell, label);
}

}  // namespace

// Tells the injection side which control mode a shared window is in.
sessions::HostInjectionOptions host_injection_options() {
  sessions::HostInjectionOptions options;
  options.control_mode = [](std::uint32_t window_id) {
    // Looked up on every call and not captured: `start_receivers` builds these options as an
    // argument for the very service they ask about, so none is installed yet at that point. Until
    // one is, the answer is `cursorPreserving`.
    auto service = sessions::Service::current();
    return service ? service->window_control_mode(window_id) : sessions::ShareControlMode::cursorPreserving;
  };
  return options;
}

// Fills the sources that region windows read their state from. The callbacks keep the shell's
// address, so the shell must outlive their use.
void install_meeting_readers(shell::Shell& shell) {
#ifdef TAVIX_HAVE_AUDIO
  share_audio_commands::install_region_audio_reader(shell);
#endif
  shell::Shell* sh = &shell;
  capture::region_view_sources().update([sh](capture::RegionViewSources& s) {
    s.is_shared = [sh](std::uint32_t token) {
      // A missing session state counts as nothing shared.
      auto session = sh->state().get<session::SessionState>();
      return session && session->is_window_shared(token);
    };
    s.draw_active = [](std::uint32_t token) { return overlays::registry::draw_active(token); };
    s.apply_draw_active = [sh](std::uint32_t token, bool active) {
      return sharer_overlay::apply_draw_active(*sh, token, active);
    };
    s.controllers = [](std::uint32_t token) -> std::vector<std::string> {
      auto rc = sessions::Service::current();
      // The service is first created by a join, so before that no one controls a window and the
      // list is empty.
      if (!rc) return {};
      return rc->core().grant_controllers_of_window(token);
    };
    // Only a participant in the room has a name to show.
    s.participant_display_name = [sh](std::string_view identity) -> std::optional<std::string> {
      auto session = sh->state().get<session::SessionState>();
      if (!session) return std::nullopt;
      auto joined = session->room_and_identity();
      // `room_and_identity` gives nothing outside a room, so that is tested before the room is
      // asked for its participants. An identity that is not among the remote participants gets no
      // name.
      if (!joined || !joined->first->room().remote_participants().contains(std::string(identity))) return std::nullopt;
      return session->participant_display_name(identity);
    };
  });
}

// Builds a new value on each call; two calls share the shell and the process-wide services but no
// hook objects. Hooks that a build does not fill keep their default, so the core has to cope with
// their absence. The shell must outlive the returned value and the tasks its hooks start.
meeting::MeetingApp meeting_app(shell::Shell& shell) {
  meeting::MeetingApp app;
  app.events = &shell;
  app.runtime = &shell.runtime();
  shell::Shell* sh = &shell;
  // The data-channel receivers of each join: chat, plug-ins, pointers,
  // drawing and remote control.
  app.hooks.start_receivers = [sh](const meeting::RoomServiceContext& room) {
    chat::ReceiveContext context;
    context.events = sh;
    // Both numbers go to every receiver started here, so that each one is bound to this join and
    // not just to the process.
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    chat::start_for_room(sh->runtime(), *room.view, context);
    plugins::bus::ReceiveContext plugin_context;
    plugin_context.events = sh;
    plugin_context.generation = room.generation;
    plugin_context.join_generation = room.join_generation;
    plugins::bus::spawn_receiver(sh->runtime(), room.view, plugin_context);
    telepointer::spawn_receiver(*sh, room.view, room.generation, room.join_generation);
    draw::spawn_receiver(*sh, *room.view, room.generation, room.join_generation);
    ai_chat_topic_commands::spawn_receiver(*sh, room.view, room.generation, room.join_generation);
    // Remote control: one service for the process, one receiver per join.
    remote_control_commands::install_remote_windows(*sh);
    // The first join that finds a session state creates the service and later joins reuse it; only
    // the receiver at the end is started anew for each.
    auto rc = sessions::Service::current();
    if (!rc) {
      if (auto session = sh->state().get<session::SessionState>()) {
        // The service and the host injection must work on the same core, so the one instance is
        // passed to both.
        auto& core = remote_control::protocol::RemoteControlCore::instance();
        rc = std::make_shared<sessions::Service>(session, *sh, sh->runtime(), core, system_clocks(),
                                                 sessions::host_injection(core, host_injection_options()));
        sessions::Service::install(rc);
        sessions::install_clipboard_access(sessions::host_clipboard_access());
      }
    }
    // Still null when there was no session state to build the service from; the join then goes on
    // without remote control.
    if (rc) rc->start_receiver({room.view, room.identity, room.generation, room.join_generation});
  };
  // Control ends with the room, and with each share.
  app.hooks.revoke_all_remote_control = [] {
    // This hook and the three after it do nothing while no service exists, so the core may call
    // them even if remote control never started.
    if (auto rc = sessions::Service::current()) rc->revoke_all();
  };
  app.hooks.share.revoke_window_remote_control = [](std::uint32_t window_id, std::string reason) {
    if (auto rc = sessions::Service::current()) rc->revoke_window(window_id, reason);
  };
  app.hooks.share.forget_key_targets = [](std::uint32_t window_id) {
    if (auto rc = sessions::Service::current()) rc->forget_key_targets(window_id);
  };
  // A control-mode change answers every escalation still pending on the window.
  app.hooks.share.clear_window_escalations = [](std::uint32_t window_id) {
    if (auto rc = sessions::Service::current()) rc->desk().clear_window_escalations(window_id);
  };
  // Presence gets the shared roster along with the room view; identity and display name travel
  // beside the context, not in it.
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
  // Sets the microphone and playout hooks but not `preferred_devices`, which is filled in below
  // from the shell's state.
  install_audio_hooks(app.hooks, sh->runtime());
  // This sets the ducker through a free function, not a hook on `app`, so every call of
  // `meeting_app` replaces it, including the one made to leave a room. Each replacement does the
  // same work for the same shell.
  ai_chat::set_microphone_ducker([sh](bool ducked) {
    if (auto session = sh->state().get<session::SessionState>()) ai_chat::duck_microphone(*session, ducked);
  });
  app.hooks.audio.preferred_devices = [sh]() -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    auto preferences = sh->state().get<audio::AudioDevicePreferences>();
    // Two empty optionals, meaning that no device is preferred for recording or for playout.
    if (!preferences) return {};
    return {preferences->recording_device_id(), preferences->playout_device_id()};
  };
  app.hooks.start_audio_device_watcher = [sh](const meeting::RoomServiceContext& room,
                                              std::shared_ptr<session::StopSignal> stop) {
    // The hooks get the session and the preferences as they are found now, at the start of the
    // watcher, and not at each device change.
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
    // The task only emits the event and then ends; without a session it emits nothing. Being a
    // coroutine, the lambda reads `sh` through its closure, so the hook object must outlive the
    // task.
    if (session) sh->emit_all("share-audio-state-changed", audio::share_audio_state(*session, window_id).to_json());
    co_return;
  };
  // Giving up a claim can call for a publish as well as an unpublish. The meeting core's type has
  // only a flag for this, so `Publish` becomes true and any other kind false.
  app.hooks.share.release_screen_audio_claim = [](session::JoinedRoom& joined, std::uint64_t serial) {
    std::vector<meeting::ScreenAudioChange> changes;
    for (const auto& action : audio::release_share_audio_claim(joined, serial))
      changes.push_back({action.scope, action.kind == audio::ScreenAudioAction::Kind::Publish});
    return changes;
  };
  // The reverse of the mapping above: a wanted scope becomes `Publish`, an unwanted one
  // `Unpublish`. The two must stay in step, or a released claim would be applied the wrong way
  // round.
  app.hooks.share.apply_screen_audio_changes = [sh](std::shared_ptr<const meeting::MeetingApp>,
                                                    std::vector<meeting::ScreenAudioChange> changes) {
    std::vector<audio::ScreenAudioAction> actions;
    for (const auto& change : changes)
      actions.push_back(
          {change.wanted ? audio::ScreenAudioAction::Kind::Publish : audio::ScreenAudioAction::Kind::Unpublish,
           change.scope});
    audio::apply_screen_audio_actions_later(share_audio_commands::screen_audio_context(*sh), std::move(actions));
  };
  app.hooks.start_screen_audio_repair = [sh](const meeting::RoomServiceContext& room, room::RoomEventReceiver events) {
    // The repair runs as a named task of its own on the runtime, with the event receiver moved
    // into it and the generations of the join it belongs to.
    sh->runtime().spawn("screen-audio-repair", audio::repair_screen_audio_after_reconnect(
                                                   share_audio_commands::screen_audio_context(*sh), std::move(events),
                                                   audio::GenerationStamp{room.generation, room.join_generation}));
  };
  app.hooks.stop_screen_audio =
      [sh](std::map<session::ScreenAudioScope, std::shared_ptr<session::ScreenAudioPublicationRecord>> publications) {
        // Returns the task without awaiting it here; the records go along by move.
        return audio::unpublish_screen_audio_publications(share_audio_commands::screen_audio_context(*sh),
                                                          std::move(publications));
      };
#endif
#ifdef TAVIX_HAVE_SUBSCRIBER
  // Each join's feed opens every window shared with us and reports a lost
  // room.
  app.hooks.start_compositor_feed = [sh](const meeting::RoomServiceContext& room, room::RoomEventReceiver events,
                                         std::shared_ptr<UnboundedChannel<rtc_engine::DisconnectReason>> loss) {
    // `loss` is the channel on which the feed reports the disconnect reason, so it is handed over
    // together with this join's events.
    subscriber::spawn_compositor_feed(*sh, std::move(events), room.view, room.identity, room.generation,
                                      room.join_generation, std::move(loss));
  };
#endif
#ifdef TAVIX_HAVE_CAMERA
  // Close and loss: the camera publication goes (its intent is the close's).
  app.hooks.stop_camera = [sh](const session::Turn& join) -> Task<void> {
    // Context and task are both named so that the co_await expression creates no temporary, as in
    // `leave_room` above. The context also stays in this frame until the stop has finished.
    auto context = camera_commands::camera_context(*sh);
    auto stopping = camera_session::stop_camera_for_close(context, join);
    co_await std::move(stopping);
  };
#endif
  // Close and loss: the picker goes out of sight, every remote window's
  // video child and overlays go, and so do the region windows.
  app.hooks.hide_window_picker = [sh] { window_picker::hide(*sh); };
  app.hooks.remove_all_windows = [sh] { return compositor::remove_all_windows(*sh); };
  app.hooks.window_labels = [sh] { return sh->window_labels(); };
  app.hooks.close_region_window = [sh](std::string label) { return close_region_window(sh, std::move(label)); };
  // Sharing: a region share keeps its own region window out of the capture.
  app.hooks.share.region_window_x_id = [sh](const std::string& label) { return sh->x_window_id(label); };
  // Every room change resets the hover tab: a drag in progress ends where it
  // began.
  app.hooks.reset_hover_tab = [] {
    // The callback stores the perimeter position the tab ends up at. Its result is dropped on
    // purpose: a failed write does not stop the reset.
    hover_tab::reset_hover_tab([](double p) { (void)share_priority::set_hover_tab_perimeter(p); });
  };
  app.hooks.share.retarget_hover_tab = [sh](std::uint32_t o, std::uint32_t n) {
    // The core learns only whether the retarget succeeded; an error text ends here.
    return hover_tab_commands::retarget(*sh, o, n).has_value();
  };
  // The sharer overlay over each shared source; a display's shows the
  // drawing toolbar while the sharer draws on it.
  app.hooks.share.present_overlay =
      [sh](const meeting::OverlayRequest& r) -> expected<meeting::OverlayShown, std::string> {
    // The request is filled by position, so the order here must follow the order of the members of
    // `PresentRequest`. The same goes for `OverlayShown` below.
    auto shown = sharer_overlay::present_overlay(
        *sh, sharer_overlay::PresentRequest{r.window_id, r.identity, r.display, r.custom_border, r.region, r.color});
    // A failure is passed on as text and not logged here, which leaves the reaction to the meeting
    // core.
    if (!shown) return unexpected(shown.error());
    return meeting::OverlayShown{shown->shown, shown->excluded, shown->custom};
  };
  app.hooks.share.remove_overlay = [sh](std::uint32_t window_id) { sharer_overlay::remove_overlay(*sh, window_id); };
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
