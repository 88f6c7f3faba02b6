/*
 * Carries mute changes and device choices from commands to the live audio records of the joined
 * room, and lends the device watcher the same access through hooks. Handlers first await the
 * session's turn for their kind of operation, then reach the records through read_joined or a
 * shared pointer to the microphone. Mute goes through apply_mic_mute, which confirms the record
 * before the session's own flag follows. Successful mute changes and silent-microphone switches
 * are announced as UI events, and failures come back as error replies.
 */
#include "commands/audio_commands.hpp"

#include "logging/log.hpp"
#include "media/audio/audio_devices.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::audio_commands {

namespace {

using commands::Call;
using commands::CommandReply;
constexpr const char* kSessionTarget = "desktop_lib::session";

// The audio record behind the session's microphone, when the audio
// subsystem made it.
std::shared_ptr<audio::LiveMicrophone> audio_microphone(session::SessionState& session) {
  // The cast gives null both when there is no microphone and when the record is of another kind,
  // so callers need one check. The shared pointer keeps the record alive if the room closes while
  // the caller is using it.
  return std::dynamic_pointer_cast<audio::LiveMicrophone>(session.joined_media().first);
}

void emit(shell::UiEvents& events, std::string_view event, const json::OrderedJson& payload) {
  events.emit_all(event, payload);  // a failure to emit is the shell's to drop
}

// An empty `requested` means toggle; a value means set to exactly that.
Task<CommandReply> mute_to(Call call, std::optional<bool> requested) {
  auto session = call.shell->state().get<session::SessionState>();
  if (!session) co_return commands::reply_error("microphone session unavailable");
  auto guard = co_await session->turn(session::Operation::microphone);
  // Read after the turn is held, so two quick toggles each see the other's result: from unmuted,
  // the first asks for true and the second for false. Reading before the wait could make both ask
  // for true.
  const bool muted = requested ? *requested : !session->is_mic_muted();
  auto applied = apply_mic_mute(*session, muted);
  if (!applied) co_return commands::reply_error(applied.error());
  json::OrderedJson payload;
  // Event and reply carry the value read back from the record, not the one requested.
  payload["muted"] = *applied;
  emit(*call.shell, "mic-mute-changed", payload);
  co_return json::OrderedJson(*applied);
}

}  // namespace

Result<bool> apply_mic_mute(session::SessionState& session, bool muted) {
  // The record changes under the state mutex, so a close cannot drop it
  // half way; its muted flag guards itself, so the room is only read.
  return session.read_joined([&](const session::JoinedRoom* joined) -> Result<bool> {
    // Covers both no joined room and a room without a microphone, so the session's flag stays as
    // it was in either case.
    if (!joined || !joined->microphone) return fail("microphone unavailable");
    auto& record = *joined->microphone;
    // A live microphone is muted through the audio subsystem; for other records the flag is all
    // there is to change.
    if (auto* live = dynamic_cast<audio::LiveMicrophone*>(&record)) audio::set_mic_muted(*live, muted);
    else record.muted.store(muted);
    const bool now = record.muted.load();
    if (now != muted) return fail("microphone did not reach requested mute state");
    // Stored only once the record has confirmed the value. On a mismatch the function has already
    // returned, so this flag keeps its last confirmed state.
    session.mic_muted.store(now);
    return now;
  });
}

audio::DeviceWatcherHooks device_watcher_hooks(std::shared_ptr<session::SessionState> session,
                                               std::shared_ptr<audio::AudioDevicePreferences> preferences,
                                               shell::UiEvents* events) {
  // The hooks hold the session weakly, so a running watcher does not keep it alive. Each hook
  // locks the pointer anew and must cope with a session that has gone.
  std::weak_ptr<session::SessionState> weak = session;
  audio::DeviceWatcherHooks hooks;
  hooks.lock_audio_devices = [weak]() -> Task<std::shared_ptr<void>> {
    auto s = weak.lock();
    // A null result tells the caller that the session is gone and no lock is held.
    if (!s) co_return nullptr;
    // The session outlives the guard that holds its lock (members go in
    // reverse order).
    struct Held {
      std::shared_ptr<session::SessionState> session;
      session::Turn guard;
    };
    auto guard = co_await s->turn(session::Operation::audio_devices);
    // Type-erased to shared_ptr<void>: the watcher needs no knowledge of the session's types, and
    // dropping the last copy releases the turn.
    co_return std::make_shared<Held>(Held{s, std::move(guard)});
  };
  hooks.with_live_records = [weak](const std::function<void(audio::LiveMicrophone*, audio::LivePlayout*)>& f) {
    auto s = weak.lock();
    // False means the session is gone and `f` was not called. With a session but no room, `f`
    // still runs, with two null pointers, and the result is true.
    if (!s) return false;
    s->read_joined([&](const session::JoinedRoom* joined) {
      audio::LiveMicrophone* mic = nullptr;
      audio::LivePlayout* speaker = nullptr;
      if (joined) {
        mic = dynamic_cast<audio::LiveMicrophone*>(joined->microphone.get());
        speaker = dynamic_cast<audio::LivePlayout*>(joined->playout.get());
      }
      // Called inside read_joined, so the raw pointers are for use during this call and must not
      // be kept by `f`.
      f(mic, speaker);
    });
    return true;
  };
  hooks.microphone = [weak]() -> std::shared_ptr<audio::LiveMicrophone> {
    auto s = weak.lock();
    return s ? audio_microphone(*s) : nullptr;
  };
  hooks.preferences = std::move(preferences);
  // The raw pointer is copied into the hook, so a non-null `events` must outlive the hooks. With
  // null, the watcher's events are dropped.
  hooks.emit = [events](const std::string& event, const json::OrderedJson& payload) {
    if (events) events->emit_all(event, payload);
  };
  hooks.mic_device_changed = [](bool switched) {
    analytics::capture_device_changed(analytics::DeviceKind::mic,
                                      switched ? analytics::DeviceChange::switched : analytics::DeviceChange::failed);
  };
  hooks.mic_sample = [](audio::LiveMicrophone& mic) { return audio::microphone_sender_sample(mic); };
  return hooks;
}

void register_commands(commands::Dispatcher& d) {
  d.set_async("set_mic_muted", [](Call call) -> Task<CommandReply> {
    // Arguments are taken out before `call` is moved into mute_to; afterwards `call` must not be
    // used here.
    auto args = call.arguments();
    TAVIX_CO_ARG(muted, args.required<bool>("muted"));
    co_return co_await mute_to(std::move(call), muted);
  });

  d.set_async("toggle_menubar_mic",
              [](Call call) -> Task<CommandReply> { co_return co_await mute_to(std::move(call), std::nullopt); });

  d.set_async("switch_from_silent_mic", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(silent_id, args.required<std::string>("silentDeviceId"));
    TAVIX_CO_ARG(device_id, args.required<std::string>("deviceId"));
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error("no live microphone track");
    // Held to the end of the handler, so the lookup, the switch and the event all belong to one
    // operation.
    auto guard = co_await session->turn(session::Operation::audio_devices);
    auto mic = audio_microphone(*session);
    if (!mic) co_return commands::reply_error("no live microphone track");
    // Looked up before the switch, while the record is still on its old device. If no name is
    // found, the id stands in for it in the log and the event.
    const std::string silent_name = audio::recording_device_name(*mic, silent_id).value_or(silent_id);
    auto switched = audio::switch_from_silent_device(*mic, silent_id, device_id);
    if (!switched) {
      TAVIX_WARN(kSessionTarget, "windows session: switching off silent microphone '{}' to {} failed: {}", silent_name,
                 audio::quoted_text(device_id), switched.error());
      co_return commands::reply_error(switched.error());
    }
    TAVIX_WARN(kSessionTarget,
               "windows session: no sound from microphone '{}' -- switched to '{}' as the user accepted", silent_name,
               *switched);
    analytics::capture_device_changed(analytics::DeviceKind::mic, analytics::DeviceChange::switched);
    json::OrderedJson event;
    event["kind"] = "micSwitchedFromSilent";
    event["silentDevice"] = silent_name;
    event["deviceName"] = *switched;
    emit(*call.shell, "resilience-event", event);
    co_return json::OrderedJson(*switched);
  });

  d.set_async("set_audio_devices", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(recording_id, args.optional<std::string>("recordingId"));
    TAVIX_CO_ARG(playout_id, args.optional<std::string>("playoutId"));
    auto preferences = call.shell->state().get<audio::AudioDevicePreferences>();
    auto session = call.shell->state().get<session::SessionState>();
    audio::AudioDevicesApplyResult result;
    {
      // Starts empty so that the same block works without a session. The inner scope ends the turn
      // before the failures are logged and the reply is built.
      session::Turn guard;
      if (session) guard = co_await session->turn(session::Operation::audio_devices);
      // Stored whether or not a room is joined, so a choice made outside a meeting is kept. An
      // omitted id leaves its preference alone: with only playoutId given, the recording
      // preference does not change.
      if (preferences) {
        if (recording_id) preferences->set_recording_device_id(recording_id);
        if (playout_id) preferences->set_playout_device_id(playout_id);
      }
      if (session) {
        // Whether a room is joined is passed separately, because null records alone cannot tell
        // "no room" from "a room without live audio". Without a session this is skipped and the
        // default result is the reply.
        result = session->read_joined([&](const session::JoinedRoom* joined) {
          audio::LiveMicrophone* mic = nullptr;
          audio::LivePlayout* speaker = nullptr;
          if (joined) {
            mic = dynamic_cast<audio::LiveMicrophone*>(joined->microphone.get());
            speaker = dynamic_cast<audio::LivePlayout*>(joined->playout.get());
          }
          return audio::apply_audio_devices(joined != nullptr, mic, speaker, recording_id, playout_id);
        });
      }
    }
    audio::log_switch_failures(result, recording_id, playout_id);
    co_return audio::to_json(result);
  });

  d.set_sync("list_audio_devices", [](const Call&) -> CommandReply {
    auto lists = audio::device_lists();
    if (!lists) return commands::reply_error(lists.error());
    return audio::to_json(*lists);
  });
}

}  // namespace tavix::audio_commands
