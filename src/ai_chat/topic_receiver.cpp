/*
 * Runs the topic for a joined room with two tasks. The receiver decodes each message, checks its
 * sender, lets `handle_owner_request` decide and carries the resulting action out on the session
 * slot, the pages or the topic; the timer frees expired floors and drops stale sessions. The local
 * push-to-talk and typed-turn calls work on the same `TopicState` and slot directly, without a
 * message. The floor in the state and the open turn in the slot are separate records, so code that
 * frees the floor also has to close the turn.
 */
#include "ai_chat/topic_receiver.hpp"

#include "logging/log.hpp"

namespace tavix::ai_chat::topic {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::topic";

// Merges several lambdas into one visitor for `std::visit`. With no generic lambda among them, an
// alternative left without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Takes the room by value so that it stays alive until the send has finished. A failed send is
// logged and not repeated.
Task<void> publish_task(std::shared_ptr<room::RoomView> room, room::DataPacket packet) {
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) TAVIX_DEBUG(kTarget, "ai_chat: publish_data failed: {}", sent.error().display());
}

// Every message of the topic: reliable, to everyone, on a task of its own.
void publish(const TopicContext& c, std::shared_ptr<room::RoomView> room, const AiChatTopicMessage& m) {
  if (c.runtime == nullptr) return;
  // The message is encoded before the task is spawned, so the task keeps no reference to `m`,
  // which callers pass as a temporary.
  room::DataPacket packet{encode(m), std::string(kTopic), room::DataPacketKind::Reliable, {}};
  c.runtime->spawn("ai-chat publish", publish_task(std::move(room), std::move(packet)));
}

void emit(const TopicContext& c, std::string_view event, const json::OrderedJson& payload) {
  if (c.events != nullptr) c.events->emit_all(event, payload);
}

// A missing callback and a callback that returns none both mean "outside a room".
auto joined(const TopicContext& c) -> decltype(c.current_room()) {
  if (!c.current_room) return std::nullopt;
  return c.current_room();
}

void announce_if_live(const TopicContext& c) {
  if (auto live = c.slot->live_window()) announce_state(c, *live, true, std::nullopt, std::nullopt);
}

void close_turn(const TopicContext& c) { c.slot->close_turn(); }

// Tells this machine's pages only; nothing goes out on the topic. The payload is a blank inactive
// state, whatever the removed entry held.
void emit_inactive(const TopicContext& c, const std::vector<WindowKey>& keys, bool host_left) {
  for (const auto& key : keys) {
    if (host_left) TAVIX_INFO(kTarget, "ai_chat: cleared session for window {} -- host left", key.window_id);
    else
      TAVIX_INFO(kTarget, "ai_chat: session for window {} on '{}' went stale -- host stopped heartbeating",
                 key.window_id, key.owner_identity);
    emit(c, "ai-chat-remote-state", inactive_state_json(key));
  }
}

// The floor is released before the announcement, which reads the holder afresh and so names no
// speaker. The turn is closed only if the departed participant held the floor; the sessions they
// owned are dropped either way.
void on_departure(const TopicContext& c, const std::string& identity) {
  const bool freed = c.state->release(identity);
  const auto removed = c.state->remove_by_owner(identity);
  if (freed) {
    TAVIX_INFO(kTarget, "ai_chat: floor released -- '{}' disconnected", identity);
    close_turn(c);
    announce_if_live(c);
  }
  emit_inactive(c, removed, true);
}

// `c` and `sender` are references into the frame of `receive_loop`, which awaits this coroutine to
// its end. Spawned as a task of its own, it could outlive them.
Task<void> carry_out(const TopicContext& c, const std::string& sender, AiChatTopicAction action) {
  // Handled ahead of the visit because it has to suspend this coroutine, which the plain lambdas
  // below cannot do.
  if (auto* start = std::get_if<action::StartSession>(&action)) {
    TAVIX_INFO(kTarget, "ai_chat: '{}' requested a session on window {}", sender, start->window_id);
    if (!c.start_session) co_return;
    const std::uint32_t window = start->window_id;
    auto starting = c.start_session(window, start->requester);
    const AiChatStartResult result = co_await std::move(starting);
    // Only a failed start is announced from here, as inactive with its reason.
    if (!result.started) announce_state(c, window, false, std::nullopt, result.reason);
    co_return;
  }
  std::visit(
      Overloaded{
          [](const action::StartSession&) {},
          [&](const action::StopSession& a) {
            TAVIX_INFO(kTarget, "ai_chat: '{}' requested a stop on window {}", sender, a.window_id);
            // `stop` takes no window: `handle_owner_request` has already matched the requested one
            // against the active window.
            c.slot->stop(EndReason::stopped);
          },
          [&](const action::GrantFloor& a) {
            // The claim time was already renewed in `handle_owner_request`, and the turn is open,
            // so there is nothing to attach or announce.
            if (c.slot->turn_speaker() == a.speaker) return;  // a renewed claim
            // Remote audio is attached before the turn opens, so an unreachable speaker never gets
            // a turn. A missing callback counts as "not-in-room". The floor was granted before
            // this action ran and must be given back on failure, or later claimants would be
            // refused until it expired; releasing it first also keeps the speaker out of the
            // announcement.
            if (a.audio_source) {
              auto failed = c.attach_remote_audio ? c.attach_remote_audio(*a.audio_source)
                                                  : std::optional<std::string>("not-in-room");
              if (failed) {
                TAVIX_WARN(kTarget, "ai_chat: refusing '{}' the floor -- cannot reach their audio ({})", a.speaker,
                           *failed);
                c.state->release(a.speaker);
                announce_state(c, a.window_id, true, std::nullopt, EndReason::error);
                return;
              }
            }
            if (c.slot->open_turn(a.speaker, a.audio_source)) {
              announce_state(c, a.window_id, true, std::nullopt, std::nullopt);
              return;
            }
            TAVIX_INFO(kTarget, "ai_chat: '{}' claimed the floor but no turn opened", a.speaker);
            // Undoes both earlier steps, the audio attachment and the floor claim, since no turn
            // uses them.
            if (c.stop_forwarding) c.stop_forwarding();
            c.state->release(a.speaker);
          },
          [&](const action::RefuseFloor& a) {
            TAVIX_INFO(kTarget, "ai_chat: '{}' asked for the floor; '{}' has it", sender, a.holder);
            // Goes to everyone, like every publication here. The holder keeps the floor, so the
            // message carries "busy" as its error and the current holder as active speaker.
            announce_state(c, a.window_id, true, std::nullopt, EndReason::busy);
          },
          [&](const action::ReleaseFloor& a) {
            // `handle_owner_request` has already released the floor; what remains is the turn in
            // the slot.
            close_turn(c);
            announce_state(c, a.window_id, true, std::nullopt, std::nullopt);
          },
          [&](const action::SubmitText& a) {
            // The slot has the last word on the text, and only an accepted turn enters the
            // transcript.
            if (c.slot->submit_text(a.speaker, a.text)) {
              c.slot->append_transcript(a.window_id, "user", a.text, true);
            } else {
              TAVIX_INFO(kTarget,
                         "ai_chat: '{}' sent text but it was not accepted (no live session, empty/too-long text, or "
                         "the PTT floor is held)",
                         a.speaker);
            }
          },
          [&](const action::RemoteState& a) { emit(c, "ai-chat-remote-state", remote_state_json(a.key, a.state)); },
          [&](const action::RemoteTranscript& a) {
            emit(c, "ai-chat-remote-transcript", remote_transcript_json(a.key, a.transcript));
          },
          [&](const action::Ignore& a) {
            TAVIX_DEBUG(kTarget, "ai_chat: nothing to do for a message from '{}': {}", sender, text_of(a.reason));
          },
      },
      action);
}

Task<void> receive_loop(TopicContext c, std::shared_ptr<room::RoomView> room, room::RoomEventReceiver events,
                        std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation,
                        std::shared_ptr<std::atomic<bool>> ended) {
  // The safety timer goes with the receiver: a room whose session ended
  // keeps no timer ticking on its behalf.
  struct Ended {
    // Raised by the destructor, so every `co_return` below sets the flag, as does destroying the
    // suspended coroutine.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { flag->store(true); }
  } on_exit{std::move(ended)};
  for (;;) {
    auto next = co_await events->receive();
    if (!next) co_return;
    // Checked after the wait and before the event is used, so an event that arrives once the
    // generation has moved on is dropped unhandled.
    if (generation->load() != start_generation) {
      TAVIX_DEBUG(kTarget, "ai_chat: receiver exiting for stale room generation");
      co_return;
    }
    if (auto* gone = std::get_if<room::room_event::ParticipantDisconnected>(&*next)) {
      on_departure(c, gone->participant.identity());
      continue;
    }
    auto* data = std::get_if<room::room_event::DataReceived>(&*next);
    if (data == nullptr || !data->topic || *data->topic != kTopic || !data->payload) continue;
    auto message = decode(*data->payload);
    if (!message) {
      TAVIX_WARN(kTarget, "ai_chat: ignored malformed payload");
      continue;
    }
    if (!data->participant) {
      TAVIX_WARN(kTarget, "ai_chat: ignored message without authenticated sender");
      continue;
    }
    // The sender comes from the packet's participant, not from the JSON. `ownerIdentity` is merely
    // what the message says, and `reject_reason` compares it with this identity for state and
    // transcript messages.
    const std::string sender = data->participant->identity();
    // `handle_owner_request` makes the same check, but its result would end as a debug line; here
    // a rejection is logged as a warning.
    if (auto rejected = reject_reason(*message, sender)) {
      TAVIX_WARN(kTarget, "ai_chat: rejected message from '{}': {}", sender, name_of(*rejected));
      continue;
    }
    // Filled anew for each message, so after an awaited start the next message sees the session
    // that resulted from it.
    DecisionInputs in;
    in.message = std::move(*message);
    in.sender = sender;
    in.local_identity = room->local_participant().identity();
    in.live_window = c.slot->live_window();
    in.active_window = c.slot->active_window();
    in.now = c.clocks->mono_now();
    auto action = handle_owner_request(*c.state, in);
    // A requested start is waited for: later events wait their turn.
    co_await carry_out(c, sender, std::move(action));
  }
}

Task<void> safety_timer(TopicContext c, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                        std::uint64_t start_generation, std::shared_ptr<std::atomic<bool>> receiver_ended) {
  for (;;) {
    co_await sleep_for(kSafetyTimerPeriod);
    if (receiver_ended->load()) co_return;
    if (generation->load() != start_generation) {
      TAVIX_DEBUG(kTarget, "ai_chat: safety timer exiting for stale room generation");
      co_return;
    }
    // One reading of the clock serves both checks. A limit is noticed at the first tick after it
    // has passed, not at the moment itself.
    const MonoTime now = c.clocks->mono_now();
    const auto expired = c.state->expire(now);
    const auto stale = c.state->sweep(now);
    // `expire` has already emptied the floor, so only the turn and the announcement are left to
    // do.
    if (expired) {
      TAVIX_INFO(kTarget, "ai_chat: floor expired -- '{}' held it past a safety limit", *expired);
      close_turn(c);
      announce_if_live(c);
    }
    emit_inactive(c, stale, false);
  }
}

}  // namespace

// Outside a room neither the pages nor the topic hear anything. The holder is read once, so both
// get the same speaker; code that frees the floor must do so before calling this. The page event
// carries only the window and the speaker, with an explicit null for none, while `active`, the
// seconds and the reason travel on the topic alone.
void announce_state(const TopicContext& c, std::uint32_t window_id, bool active,
                    std::optional<std::uint64_t> seconds_left, std::optional<EndReason> reason) {
  auto room = joined(c);
  if (!room) return;
  const auto holder = c.state->holder();
  json::OrderedJson local = json::OrderedJson::object();
  local["windowId"] = window_id;
  local["activeSpeaker"] = holder ? json::OrderedJson(*holder) : json::OrderedJson(nullptr);
  emit(c, "ai-chat-state", local);
  body::State state;
  state.active = active;
  state.started_by = c.slot->started_by();
  state.seconds_left = seconds_left;
  state.active_speaker = holder;
  if (reason) state.error = std::string(json_form(*reason));
  publish(c, room->first, {1, {window_id, room->second}, std::move(state)});
}

// `role` must be "user" or "assistant", as `decode` on the receiving side fails on anything else.
void announce_transcript(const TopicContext& c, std::uint32_t window_id, std::string_view role, std::string_view text,
                         bool final) {
  auto room = joined(c);
  if (!room) return;
  publish(c, room->first,
          {1, {window_id, room->second}, body::Transcript{std::string(role), std::string(text), final}});
}

// Needs a non-null `runtime`. The state is reset before either task is spawned, so a reset cannot
// wipe out what the new receiver has recorded. The two tasks share `ended`, by which the timer
// learns that the receiver is gone. The last spawn moves the arguments that the first one copies,
// so their order matters.
void spawn_receiver(TopicContext c, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation) {
  auto events = room->subscribe();
  c.state->reset();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.runtime->spawn("ai-chat safety timer", safety_timer(c, generation, start_generation, ended));
  c.runtime->spawn("ai-chat receiver", receive_loop(c, std::move(room), std::move(events), std::move(generation),
                                                    start_generation, std::move(ended)));
}

// Outside a room there is no floor to compete for, and the turn opens at once under a fixed
// speaker name. In a room the local speaker claims the same floor as remote ones, though without
// their rate limit. A repeated call by the holder renews the claim and returns true without
// opening a second turn.
bool ptt_start(const TopicContext& c) {
  auto room = joined(c);
  if (!room) return c.slot->open_turn(std::string(kLocalSpeakerOutsideRoom), std::nullopt);
  const std::string& local = room->second;
  auto claimed = c.state->claim(local, c.clocks->mono_now());
  if (!claimed.granted) {
    TAVIX_INFO(kTarget, "ai_chat: local push-to-talk refused; '{}' has the floor", claimed.holder);
    return false;
  }
  if (c.slot->turn_speaker() == local) return true;
  if (!c.slot->open_turn(local, std::nullopt)) {
    // Without this the floor would stay taken with no turn behind it, and others would be refused
    // until it expired.
    c.state->release(local);
    return false;
  }
  announce_if_live(c);
  return true;
}

void ptt_end(const TopicContext& c) {
  auto room = joined(c);
  if (!room) {
    close_turn(c);
    return;
  }
  // A late end must not cut off somebody else: if the local floor has expired and another
  // participant now holds it, `release` returns false and their turn stays open.
  if (!c.state->release(room->second)) return;
  close_turn(c);
  announce_if_live(c);
}

bool send_text(const TopicContext& c, const std::string& text) {
  auto room = joined(c);
  const std::string speaker = room ? room->second : std::string(kLocalSpeakerOutsideRoom);
  if (!c.slot->submit_text(speaker, text)) return false;
  // The result tells whether the slot took the text. If no window is live by now, the transcript
  // line is skipped and the call still returns true.
  if (auto live = c.slot->live_window()) c.slot->append_transcript(*live, "user", text, true);
  return true;
}

// Reads the stored entry without checking its age, so a silent owner's last state is returned
// until the timer sweeps it.
std::optional<json::OrderedJson> remote_session(const TopicContext& c, const WindowKey& key) {
  auto entry = c.state->remote_session_entry(key);
  if (!entry) return std::nullopt;
  return remote_state_json(key, entry->state);
}

}  // namespace tavix::ai_chat::topic
