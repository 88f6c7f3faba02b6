/*
 * Connects the assistant's room topic, its session and its audio to one another. The topic code
 * gets a TopicContext of callbacks, while the session gets hooks that drive audio and announce its
 * state to the room. One remote audio forwarder and one voice output are created on first use and
 * shared by all of these callbacks. The callbacks hold a plain pointer to the shell, which
 * therefore has to outlive them.
 */
#include "commands/ai_chat_topic_commands.hpp"

#include "ai_chat/remote_audio.hpp"
#include "ai_chat/voice_audio.hpp"
#include "ai_chat/voice_track.hpp"
#include "commands/ai_chat_commands.hpp"
#include "session/room_connection/room_connection.hpp"
#include "session/state/session_state.hpp"

namespace tavix::ai_chat_topic_commands {

using commands::Call;
using commands::CommandReply;

namespace {

// The room and the local identity come from one call on the session state. Nothing is returned
// when that state does not exist.
std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>> joined_room(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return std::nullopt;
  return session->view_and_identity();
}

// The process's one forwarding of a remote speaker's audio.
ai_chat::remote_audio::RemoteAudioForward& remote_forward(shell::Shell& shell) {
  // The static is built by the first call and keeps that call's shell; a later call with another
  // shell would get the same object.
  shell::Shell* sh = &shell;
  static ai_chat::remote_audio::RemoteAudioForward forward(
      &shell.runtime(),
      [sh]() -> std::shared_ptr<room::RoomView> {
        // The room is looked up whenever the forwarder asks, so it follows a leave or rejoin
        // instead of holding on to an old room.
        auto room = joined_room(*sh);
        return room ? room->first : nullptr;
      },
      [](std::string_view pcm) { ai_chat::process_slot().forward_audio(pcm); });
  return forward;
}

// The process's one voice track of the assistant.
ai_chat::voice::VoiceOutput& voice_output(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  // Built once like the forwarder, with the room looked up on demand; without a session state or a
  // current room the voice gets none.
  static ai_chat::voice::VoiceOutput voice(&shell.runtime(), [sh]() -> std::optional<room::Room> {
    auto session = sh->state().get<session::SessionState>();
    if (!session) return std::nullopt;
    auto current = session->current_room();
    if (!current) return std::nullopt;
    return current->room;
  });
  return voice;
}

}  // namespace

// Cheap enough to build for each use: it holds pointers and small closures, and no state of its
// own.
ai_chat::topic::TopicContext topic_context(shell::Shell& shell) {
  ai_chat::topic::TopicContext c;
  c.runtime = &shell.runtime();
  c.events = &shell;
  shell::Shell* sh = &shell;
  c.current_room = [sh] { return joined_room(*sh); };
  c.attach_remote_audio = [sh](const std::string& identity) { return remote_forward(*sh).attach(identity); };
  c.stop_forwarding = [sh] { remote_forward(*sh).stop_forwarding(); };
  // The starter's identity is passed on to the session, which is how a start asked for by a
  // participant differs from a local one.
  c.start_session = [sh](std::uint32_t window_id, std::string starter) -> Task<ai_chat::AiChatStartResult> {
    // Built when the start is requested, not along with the context, so it finds the session state
    // of that moment.
    auto env = ai_chat_commands::session_start_environment(*sh);
    auto starting = ai_chat::start_session(std::move(env), window_id, std::move(starter));
    co_return co_await std::move(starting);
  };
  return c;
}

// Fills in the hooks that the session slot keeps for the life of the process, mostly the undoing
// of what the live hooks set going: voice, playout, ducking and forwarding.
void add_session_hooks(ai_chat::SessionHooks& h, shell::Shell& shell) {
  shell::Shell* sh = &shell;
  h.open_microphone = [] { ai_chat::audio::open_microphone(); };
  h.close_microphone = [] { ai_chat::audio::close_microphone(); };
  h.stop_local_playout = [] { ai_chat::audio::stop_local_playout(); };
  // Passing false lifts the ducking that duck_microphone may have applied during the session.
  h.release_ducking = [] { ai_chat::duck_meeting_microphone(false); };
  h.stop_forwarding = [sh] { remote_forward(*sh).stop_forwarding(); };
  h.stop_voice = [sh] { voice_output(*sh).stop(); };
  h.refresh_heartbeat = [](const std::string& speaker) {
    // Heartbeats are stamped with monotonic time, so a change of the wall clock does not make a
    // speaker look stale or fresh.
    ai_chat::topic::topic_state().heartbeat(speaker, system_clocks().mono_now());
  };
  h.announce_ended = [sh](std::uint32_t window_id, ai_chat::EndReason reason) {
    // An ending is announced as inactive, with a reason and no remaining time. The announce_active
    // hook does the reverse: active, with the seconds left and no reason.
    ai_chat::topic::announce_state(topic_context(*sh), window_id, false, std::nullopt, reason);
  };
  h.announce_transcript = [sh](std::uint32_t window_id, std::string_view role, std::string_view text, bool final) {
    ai_chat::topic::announce_transcript(topic_context(*sh), window_id, role, text, final);
  };
}

// Fills in the hooks for a running session, supplied anew with each start environment. Speech has
// two separate ways out: local playout and the voice track published to the room.
void add_live_hooks(ai_chat::LiveHooks& h, shell::Shell& shell) {
  shell::Shell* sh = &shell;
  h.play_locally = [](const std::string& pcm) { ai_chat::audio::play_locally(pcm); };
  h.voice_start = [sh](std::uint32_t window_id) { voice_output(*sh).start(window_id); };
  h.voice_enqueue = [sh](const std::string& pcm) { voice_output(*sh).enqueue(pcm); };
  // Interrupting acts on the voice track alone; local playout has its own stop hook below.
  h.voice_interrupt = [sh] { voice_output(*sh).interrupt(); };
  h.stop_local_playout = [] { ai_chat::audio::stop_local_playout(); };
  h.local_voice_audible = [] { return ai_chat::audio::local_voice_audible(); };
  h.duck_microphone = [](bool ducked) { ai_chat::duck_meeting_microphone(ducked); };
  h.announce_active = [sh](std::uint32_t window_id, std::uint64_t seconds_left) {
    ai_chat::topic::announce_state(topic_context(*sh), window_id, true, seconds_left, std::nullopt);
  };
}

// Builds the context and hands it over together with the shared counter and its starting value,
// both passed on unchanged.
void spawn_receiver(shell::Shell& shell, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation) {
  ai_chat::topic::spawn_receiver(topic_context(shell), std::move(room), std::move(generation), start_generation);
}

// Commands of the topic itself, registered through ai_chat_commands::register_commands. Each call
// builds its context from its own shell.
void register_commands(commands::Dispatcher& d) {
  d.set_sync("ai_chat_ptt_start", [](const Call& call) -> CommandReply {
    return json::OrderedJson(ai_chat::topic::ptt_start(topic_context(*call.shell)));
  });
  d.set_sync("ai_chat_ptt_end", [](const Call& call) -> CommandReply {
    ai_chat::topic::ptt_end(topic_context(*call.shell));
    return commands::reply_null();
  });
  d.set_sync("ai_chat_send_text", [](const Call& call) -> CommandReply {
    TAVIX_ARG(text, call.arguments().required<std::string>("text"));
    return json::OrderedJson(ai_chat::topic::send_text(topic_context(*call.shell), text));
  });
  d.set_sync("ai_chat_remote_session", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.required<std::string>("ownerIdentity"));
    // The window id and the owner's identity together form the key, so equal window ids of two
    // participants do not clash. A session that is not known gives null, not an error.
    auto state = ai_chat::topic::remote_session(topic_context(*call.shell), {window_id, owner});
    if (!state) return commands::reply_null();
    return *state;
  });
}

}  // namespace tavix::ai_chat_topic_commands
