#pragma once
// The one assistant session of the process: a slot that is empty,
// connecting or live, the moves between these, the end reasons, and the
// events through which the pages follow the assistant ("ai-chat-state",
// "ai-chat-transcript", "ai-chat-control-resolved").
//
// Locking: the slot has one mutex. No operation waits, emits, sends to the
// network or calls another subsystem while holding it: it copies what it
// needs, releases the lock, then acts. The one exception is the
// non-blocking offer to the session's outgoing queue. Nothing that runs under
// the lock can fail, so the lock is never left in a broken state.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_chat/outgoing_queue.hpp"
#include "ai_chat/protocol.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "shell/ui_events.hpp"

namespace tavix::ai_chat {

enum class EndReason : std::uint8_t {
  stopped,
  time_limit,
  disabled,
  not_shared,
  busy,
  rate_limited,
  hosted_unavailable,
  offline,
  mint_failed,
  model_unavailable,
  quota,
  error,
};

// "stopped", "time-limit", ...: events, replies and room messages.
std::string_view json_form(EndReason r);
// Stopped, TimeLimit, ...: log lines.
std::string_view log_form(EndReason r);
std::optional<EndReason> parse_end_reason(std::string_view json_form);

// The longer edge of a still image of the window, in pixels.
inline constexpr std::uint32_t kStillImageEdge = 1280;

struct AiChatState {
  enum class Phase { connecting, live, ended };
  Phase phase = Phase::connecting;
  EndReason reason = EndReason::stopped;  // read for ended only

  static AiChatState connecting() { return {Phase::connecting, EndReason::stopped}; }
  static AiChatState live() { return {Phase::live, EndReason::stopped}; }
  static AiChatState ended(EndReason r) { return {Phase::ended, r}; }
};
json::OrderedJson to_json(const AiChatState& s);

// The digests of a session's window; kept by the accessibility-digest
// worker.
struct AxDigestStore;

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag make_flag();

// What the start waits on while it connects: fired by a stop, so that the
// start returns at once instead of at the end of its connection attempt.
class WakeSignal {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  // Called once, on the thread that fires (at once when already fired).
  void on_fire(std::function<void()> callback);

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  std::vector<std::function<void()>> callbacks_;
};

struct ConnectingHandles {
  Flag cancel;
  std::shared_ptr<WakeSignal> wake;
};

struct PushToTalkTurn {
  Flag open = make_flag();  // also read by the audio path without the lock
  std::optional<std::string> speaker;
  // Absent for the local microphone, else the remote participant whose
  // audio is forwarded.
  std::optional<std::string> audio_source;
};

struct LiveSession {
  std::uint32_t window_id = 0;
  std::uint64_t attempt = 0;
  std::uint64_t control_session_id = 0;
  std::deque<protocol::FunctionCall> tool_calls;
  bool draining = false;
  PushToTalkTurn turn;
  std::optional<std::string> started_by;
  Flag stop = make_flag();
  OutgoingSender outgoing;
  // Whether the window is still among those the local participant shares.
  std::function<bool()> window_shared;
  std::shared_ptr<AxDigestStore> digests;
};

struct LiveSessionSnapshot {
  OutgoingSender outgoing;
  std::function<bool()> window_shared;
  std::shared_ptr<AxDigestStore> digests;
  std::uint64_t control_session_id = 0;
  std::uint32_t window_id = 0;
};

// What ending a session does to the other parts of the assistant, and what
// it asks of them. Each is optional: a part that is not running is skipped.
struct SessionHooks {
  std::function<void()> stop_local_playout;
  // Returns the meeting microphone to the user's own choice.
  std::function<void()> release_ducking;
  std::function<void()> stop_voice;
  std::function<void()> close_microphone;
  // A turn of this machine's own microphone opened.
  std::function<void()> open_microphone;
  std::function<void()> stop_forwarding;
  std::function<void()> reset_control;
  // The room hears that the session is over (inactive, the reason as error).
  std::function<void(std::uint32_t window_id, EndReason reason)> announce_ended;
  std::function<void(std::uint32_t window_id, std::string_view role, std::string_view text, bool final)>
      announce_transcript;
  // The floor holder is still talking.
  std::function<void(const std::string& speaker)> refresh_heartbeat;
  // One still image of the window, PNG, longer edge at most 1280 pixels.
  std::function<Result<std::string>(std::uint32_t window_id)> capture_frame;
};

class SessionSlot {
 public:
  explicit SessionSlot(shell::UiEvents* events = nullptr, SessionHooks hooks = {});

  // Both are set once the application has its windows; until then events
  // go nowhere and the hooks do nothing.
  void set_events(shell::UiEvents* events);
  void set_hooks(SessionHooks hooks);

  // Empty slot: a connecting entry with fresh handles. Occupied: busy.
  std::variant<ConnectingHandles, EndReason> begin_connecting(std::uint32_t window_id, std::uint64_t attempt);
  // True when the connecting entry of the same attempt was replaced;
  // otherwise the session is dropped (its queue sender with it).
  bool promote_live(LiveSession session);
  // Empties the slot of that attempt and reports the end, unless a stop
  // already did (its cancel flag raised). Returns `reason`.
  EndReason fail_start(std::uint32_t window_id, std::uint64_t attempt, const Flag& cancel, EndReason reason);
  // Ends what was started for a session that never got into the slot.
  void abort_start(const Flag& stop);
  void stop(EndReason reason);
  // The live loop's end of its session; only the caller that empties the
  // slot reports the end.
  void end_live(std::uint32_t window_id, std::uint64_t attempt, const Flag& stop, EndReason reason);

  std::optional<std::uint32_t> active_window();
  std::optional<std::uint32_t> live_window();
  std::optional<LiveSessionSnapshot> control_status();
  std::optional<std::string> started_by();

  void emit_state(std::uint32_t window_id, const AiChatState& state);
  void emit_seconds_left(std::uint32_t window_id, std::uint64_t seconds);
  void append_transcript(std::uint32_t window_id, std::string_view role, std::string_view text, bool final);
  void emit_control_resolved(std::uint32_t window_id, std::string_view request_id, std::string_view code);

  // Skips the capture when the queue has no room for the frame.
  void send_window_frame(std::uint32_t window_id, const OutgoingSender& outgoing);
  // 16-bit little-endian PCM at 16 kHz; dropped unless a turn is open.
  void forward_audio(std::string_view pcm);
  // Closes the open turn at most once.
  void close_turn();
  // Opens a push-to-talk turn of `speaker` on the live session, with the
  // local microphone (no `audio_source`) or a remote participant's audio.
  // False when no session is live or a turn is already open.
  bool open_turn(const std::string& speaker, std::optional<std::string> audio_source);
  // A typed turn: trimmed, 1 to 600 characters, refused while a turn is
  // open or no session is live.
  bool submit_text(const std::string& speaker, std::string_view text);
  // The open turn's speaker, if a turn is open on the live session.
  std::optional<std::string> turn_speaker();

  // The live entry under the lock, for the floor and tool-call paths; `f`
  // must not wait or call out. False when no session is live.
  bool with_live(const std::function<void(LiveSession&)>& f);

 private:
  struct Connecting {
    std::uint32_t window_id;
    std::uint64_t attempt;
    Flag cancel;
    std::shared_ptr<WakeSignal> wake;
  };
  using Entry = std::variant<std::monostate, Connecting, LiveSession>;

  SessionHooks hooks();
  void emit(std::string_view event, const json::OrderedJson& payload);
  void report_ended(std::uint32_t window_id, EndReason reason);

  std::mutex mutex_;
  Entry entry_;

  std::mutex wiring_mutex_;  // guards the two below; never held with mutex_
  shell::UiEvents* events_ = nullptr;
  SessionHooks hooks_;
};

// The meeting microphone's ducking while the assistant is audible here;
// the application installs it where the meeting's audio is reachable.
// Without one, ducking does nothing.
void set_microphone_ducker(std::function<void(bool ducked)> ducker);
void duck_meeting_microphone(bool ducked);

// The process's slot; the free functions below act on it.
SessionSlot& process_slot();

namespace session {
inline void stop(EndReason reason) { process_slot().stop(reason); }
inline std::optional<std::uint32_t> active_window() { return process_slot().active_window(); }
inline std::optional<std::uint32_t> live_window() { return process_slot().live_window(); }
}  // namespace session

}  // namespace tavix::ai_chat
