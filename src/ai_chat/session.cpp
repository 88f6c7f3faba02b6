/*
 * Holds the one assistant session and moves it from empty to connecting to live and back.
 * begin_connecting() claims the slot, promote_live() or fail_start() settles that attempt, and
 * stop() or end_live() finishes it; the attempt number keeps a late caller from touching a newer
 * session. Turns are opened, fed and closed on the live entry, and their messages are queued under
 * the slot's mutex so that their order holds. Hooks and UI events are called after that mutex is
 * released.
 */
#include "ai_chat/session.hpp"

#include <array>
#include <utility>

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::ai_chat {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::session";

struct ReasonForms {
  std::string_view json;
  std::string_view log;
};

// Indexed by the numeric value of EndReason, so the rows must stay in the order of the enum and a
// new reason needs its row at the same place.
constexpr std::array<ReasonForms, 12> kReasons{{
    {"stopped", "Stopped"},
    {"time-limit", "TimeLimit"},
    {"disabled", "Disabled"},
    {"not-shared", "NotShared"},
    {"busy", "Busy"},
    {"rate-limited", "RateLimited"},
    {"hosted-unavailable", "HostedUnavailable"},
    {"offline", "Offline"},
    {"mint-failed", "MintFailed"},
    {"model-unavailable", "ModelUnavailable"},
    {"quota", "Quota"},
    {"error", "Error"},
}};

// Lets a hook that was never set be skipped quietly.
template <class F>
void call(const F& f, auto&&... args) {
  if (f) f(std::forward<decltype(args)>(args)...);
}

}  // namespace

std::string_view json_form(EndReason r) { return kReasons[static_cast<std::size_t>(r)].json; }
std::string_view log_form(EndReason r) { return kReasons[static_cast<std::size_t>(r)].log; }

// Matches the JSON spelling exactly: "time-limit" is found, "TimeLimit" gives none.
std::optional<EndReason> parse_end_reason(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i].json == text) return static_cast<EndReason>(i);
  return std::nullopt;
}

json::OrderedJson to_json(const AiChatState& s) {
  json::OrderedJson j = json::OrderedJson::object();
  // The reason is written only for the ended phase.
  switch (s.phase) {
    case AiChatState::Phase::connecting: j["phase"] = "connecting"; break;
    case AiChatState::Phase::live: j["phase"] = "live"; break;
    case AiChatState::Phase::ended:
      j["phase"] = "ended";
      j["reason"] = json_form(s.reason);
      break;
  }
  return j;
}

Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The flag is set and the list taken under one lock, so a callback registered meanwhile is either
// in the list or sees the flag in on_fire(); it is neither lost nor run twice. A second fire()
// returns at once.
void WakeSignal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_.exchange(true)) return;
    callbacks.swap(callbacks_);
  }
  // Run without the lock, so a callback may itself use this signal.
  for (auto& c : callbacks) c();
}

// A callback that comes too late runs at once on the caller's thread, so the caller must be ready
// for it to run before on_fire() returns.
void WakeSignal::on_fire(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_.load()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

SessionSlot::SessionSlot(shell::UiEvents* events, SessionHooks hooks) : events_(events), hooks_(std::move(hooks)) {}

void SessionSlot::set_events(shell::UiEvents* events) {
  std::lock_guard lock(wiring_mutex_);
  events_ = events;
}

void SessionSlot::set_hooks(SessionHooks hooks) {
  std::lock_guard lock(wiring_mutex_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so that hooks run without wiring_mutex_ held and a concurrent set_hooks() does
// not disturb a call in progress.
SessionHooks SessionSlot::hooks() {
  std::lock_guard lock(wiring_mutex_);
  return hooks_;
}

void SessionSlot::emit(std::string_view event, const json::OrderedJson& payload) {
  shell::UiEvents* events = nullptr;
  {
    std::lock_guard lock(wiring_mutex_);
    events = events_;
  }
  if (events != nullptr) events->emit_all(event, payload);
}

// Only an empty slot can be claimed; a connecting or a live session answers busy. The handles are
// copied out before `c` is moved into the slot, and share its cancel flag and wake signal.
std::variant<ConnectingHandles, EndReason> SessionSlot::begin_connecting(std::uint32_t window_id,
                                                                         std::uint64_t attempt) {
  std::lock_guard lock(mutex_);
  if (!std::holds_alternative<std::monostate>(entry_)) return EndReason::busy;
  Connecting c{window_id, attempt, make_flag(), std::make_shared<WakeSignal>()};
  ConnectingHandles handles{c.cancel, c.wake};
  entry_ = std::move(c);
  return handles;
}

bool SessionSlot::promote_live(LiveSession session) {
  {
    std::lock_guard lock(mutex_);
    auto* c = std::get_if<Connecting>(&entry_);
    // If attempt 7 was stopped and attempt 8 now holds the slot, a late promotion of 7 is refused
    // and leaves 8 alone.
    if (c != nullptr && c->attempt == session.attempt) {
      entry_ = std::move(session);
      return true;
    }
  }
  // `session` goes here, outside the lock: its queue sender with it.
  return false;
}

EndReason SessionSlot::fail_start(std::uint32_t window_id, std::uint64_t attempt, const Flag& cancel,
                                  EndReason reason) {
  {
    std::lock_guard lock(mutex_);
    auto* c = std::get_if<Connecting>(&entry_);
    // Clears the slot only if it still belongs to this attempt.
    if (c != nullptr && c->attempt == attempt) entry_ = std::monostate{};
  }
  // A set cancel flag means that stop() ended the attempt and reports it itself, so a second ended
  // state is not sent.
  if (cancel && cancel->load()) return reason;
  TAVIX_INFO(kTarget, "ai_chat: start for window {} failed ({})", window_id, log_form(reason));
  emit_state(window_id, AiChatState::ended(reason));
  return reason;
}

void SessionSlot::abort_start(const Flag& stop) {
  if (stop) stop->store(true);
  call(hooks().reset_control);
}

// Does nothing on an empty slot.
void SessionSlot::stop(EndReason reason) {
  std::unique_lock lock(mutex_);
  if (auto* c = std::get_if<Connecting>(&entry_)) {
    const auto window_id = c->window_id;
    // Set before the wake signal fires, so the start that wakes up finds itself cancelled. Window
    // and signal are copied out because resetting the slot destroys what `c` points to.
    c->cancel->store(true);
    auto wake = c->wake;
    entry_ = std::monostate{};
    lock.unlock();
    // Fired outside the lock: the waiting start may act at once.
    wake->fire();
    TAVIX_INFO(kTarget, "ai_chat: stopped a connecting session for window {} ({})", window_id, log_form(reason));
    report_ended(window_id, reason);
    return;
  }
  if (auto* live = std::get_if<LiveSession>(&entry_)) {
    // The entry stays in place for end_live(), which takes the lock again and compares the
    // attempt. Should the session end by another way in between, that other call does the
    // reporting.
    live->stop->store(true);
    const auto window_id = live->window_id;
    const auto attempt = live->attempt;
    Flag stop_flag = live->stop;
    lock.unlock();
    end_live(window_id, attempt, stop_flag, reason);
  }
}

// May be called from several places for the same session: only the call that finds the matching
// attempt in the slot goes on to the hooks and the report, so both happen once for each session.
void SessionSlot::end_live(std::uint32_t window_id, std::uint64_t attempt, const Flag& stop, EndReason reason) {
  if (stop) stop->store(true);
  {
    // The entry moves out and is dropped after the lock is released.
    std::optional<LiveSession> ended;
    {
      std::lock_guard lock(mutex_);
      auto* live = std::get_if<LiveSession>(&entry_);
      if (live == nullptr || live->attempt != attempt) return;  // ended by someone else
      ended = std::move(*live);
      entry_ = std::monostate{};
    }
  }
  // One copy of the hooks serves the whole shutdown. The slot is already empty here, so a hook
  // that asks for the session finds none.
  const auto h = hooks();
  call(h.stop_local_playout);
  call(h.release_ducking);
  call(h.stop_voice);
  call(h.close_microphone);
  call(h.stop_forwarding);
  call(h.reset_control);
  TAVIX_INFO(kTarget, "ai_chat: session for window {} ended ({})", window_id, log_form(reason));
  report_ended(window_id, reason);
}

// Tells the local interface first, then the hook that announces the end.
void SessionSlot::report_ended(std::uint32_t window_id, EndReason reason) {
  emit_state(window_id, AiChatState::ended(reason));
  call(hooks().announce_ended, window_id, reason);
}

std::optional<std::uint32_t> SessionSlot::active_window() {
  std::lock_guard lock(mutex_);
  if (auto* c = std::get_if<Connecting>(&entry_)) return c->window_id;
  if (auto* l = std::get_if<LiveSession>(&entry_)) return l->window_id;
  return std::nullopt;
}

std::optional<std::uint32_t> SessionSlot::live_window() {
  std::lock_guard lock(mutex_);
  if (auto* l = std::get_if<LiveSession>(&entry_)) return l->window_id;
  return std::nullopt;
}

// Gathers the fields under one lock, so that they belong to the same session, and lets the caller
// work on them without holding it.
std::optional<LiveSessionSnapshot> SessionSlot::control_status() {
  std::lock_guard lock(mutex_);
  auto* l = std::get_if<LiveSession>(&entry_);
  if (l == nullptr) return std::nullopt;
  return LiveSessionSnapshot{l->outgoing, l->window_shared, l->digests, l->control_session_id, l->window_id};
}

std::optional<std::string> SessionSlot::started_by() {
  std::lock_guard lock(mutex_);
  auto* l = std::get_if<LiveSession>(&entry_);
  if (l == nullptr) return std::nullopt;
  return l->started_by;
}

// `f` runs with the mutex held: it should be brief, must not call back into the slot, and must not
// keep the reference after it returns. False means no live session, and `f` was not called.
bool SessionSlot::with_live(const std::function<void(LiveSession&)>& f) {
  std::lock_guard lock(mutex_);
  auto* l = std::get_if<LiveSession>(&entry_);
  if (l == nullptr) return false;
  f(*l);
  return true;
}

void SessionSlot::emit_state(std::uint32_t window_id, const AiChatState& state) {
  json::OrderedJson p = json::OrderedJson::object();
  p["windowId"] = window_id;
  p["state"] = to_json(state);
  emit("ai-chat-state", p);
}

void SessionSlot::emit_seconds_left(std::uint32_t window_id, std::uint64_t seconds) {
  json::OrderedJson p = json::OrderedJson::object();
  p["windowId"] = window_id;
  p["secondsLeft"] = seconds;
  emit("ai-chat-state", p);
}

void SessionSlot::append_transcript(std::uint32_t window_id, std::string_view role, std::string_view text, bool final) {
  json::OrderedJson p = json::OrderedJson::object();
  p["windowId"] = window_id;
  p["role"] = role;
  p["text"] = text;
  p["final"] = final;
  emit("ai-chat-transcript", p);
  // The UI event carries the role as given, while the hook gets one of two fixed names: anything
  // but "user" is announced as "assistant".
  call(hooks().announce_transcript, window_id, role == "user" ? "user" : "assistant", text, final);
}

void SessionSlot::emit_control_resolved(std::uint32_t window_id, std::string_view request_id, std::string_view code) {
  json::OrderedJson p = json::OrderedJson::object();
  p["windowId"] = window_id;
  p["requestId"] = request_id;
  p["ok"] = false;  // window tools are always refused
  p["code"] = code;
  emit("ai-chat-control-resolved", p);
}

void SessionSlot::send_window_frame(std::uint32_t window_id, const OutgoingSender& outgoing) {
  // Asked first, so that a full queue does not cost a screen capture. The capture runs without the
  // slot's mutex.
  if (!outgoing.has_room()) return;
  const auto capture = hooks().capture_frame;
  if (!capture) return;
  auto png = capture(window_id);
  if (!png) {
    TAVIX_DEBUG(kTarget, "ai_chat: frame capture failed: {}", png.error());
    return;
  }
  outgoing.offer(protocol::video_frame(*png));
}

// Audio outside an open turn is dropped. Check and queueing share one lock with close_turn(), so
// no chunk can be queued after the end marker of its turn.
void SessionSlot::forward_audio(std::string_view pcm) {
  std::optional<std::string> speaker;
  {
    std::lock_guard lock(mutex_);
    auto* l = std::get_if<LiveSession>(&entry_);
    if (l == nullptr || !l->turn.open->load()) return;
    l->outgoing.offer(protocol::audio_chunk(pcm));
    speaker = l->turn.speaker;
  }
  if (speaker) call(hooks().refresh_heartbeat, *speaker);
}

void SessionSlot::close_turn() {
  std::optional<std::string> speaker;
  std::optional<std::string> audio_source;
  {
    std::lock_guard lock(mutex_);
    auto* l = std::get_if<LiveSession>(&entry_);
    if (l == nullptr) return;
    bool open = true;
    // Only the call that turns the flag from true to false goes on, so a turn gets one end marker
    // even if it is closed twice.
    if (!l->turn.open->compare_exchange_strong(open, false)) return;
    l->outgoing.offer(protocol::activity_end());
    speaker = std::exchange(l->turn.speaker, std::nullopt);
    audio_source = std::exchange(l->turn.audio_source, std::nullopt);
  }
  // No audio source means that the speaker used this machine's microphone; otherwise a remote
  // track was being forwarded. Only the one in use is shut.
  if (!speaker) return;
  const auto h = hooks();
  if (!audio_source) call(h.close_microphone);
  else call(h.stop_forwarding);
}

// Refused while another turn is open, so one speaker holds the floor at a time. An empty
// `audio_source` stands for the local microphone.
bool SessionSlot::open_turn(const std::string& speaker, std::optional<std::string> audio_source) {
  const bool local = !audio_source;
  {
    std::lock_guard lock(mutex_);
    auto* l = std::get_if<LiveSession>(&entry_);
    if (l == nullptr || l->turn.open->load()) return false;
    l->turn.open->store(true);
    // The start marker, then the speaker's name, then audio: forward_audio() needs the same lock,
    // so no chunk can get ahead of these two.
    l->outgoing.offer(protocol::activity_start());
    l->outgoing.offer(protocol::speaker_context(speaker));
    l->turn.speaker = speaker;
    l->turn.audio_source = std::move(audio_source);
  }
  if (local) {
    // The user talks over the assistant: its voice stops here first.
    const auto h = hooks();
    call(h.stop_local_playout);
    call(h.open_microphone);
  }
  return true;
}

// The limit counts characters after trimming, not bytes: 600 two-byte letters pass, 601 plain ones
// do not. Typed text is refused during a spoken turn, which keeps it from landing between that
// turn's markers.
bool SessionSlot::submit_text(const std::string& speaker, std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty() || count_scalars(trimmed) > 600) return false;
  std::lock_guard lock(mutex_);
  auto* l = std::get_if<LiveSession>(&entry_);
  if (l == nullptr || l->turn.open->load()) return false;
  l->outgoing.offer(protocol::speaker_context(speaker));
  l->outgoing.offer(protocol::text_turn(trimmed));
  return true;
}

// Reports a speaker only while a turn is open; with no session or between turns there is none.
std::optional<std::string> SessionSlot::turn_speaker() {
  std::lock_guard lock(mutex_);
  auto* l = std::get_if<LiveSession>(&entry_);
  if (l == nullptr || !l->turn.open->load()) return std::nullopt;
  return l->turn.speaker;
}

namespace {
// Held in a function so that it is built on first use, whatever the order in which other static
// objects are initialised.
std::mutex& ducker_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(bool)>& ducker() {
  static std::function<void(bool)> f;
  return f;
}
}  // namespace

void set_microphone_ducker(std::function<void(bool ducked)> f) {
  std::lock_guard lock(ducker_mutex());
  ducker() = std::move(f);
}

void duck_meeting_microphone(bool ducked) {
  std::function<void(bool)> f;
  {
    std::lock_guard lock(ducker_mutex());
    // Called as a copy after the lock is released, so a slow ducker does not block
    // set_microphone_ducker() and may even replace itself.
    f = ducker();
  }
  if (f) f(ducked);
}

// The slot shared by the whole process, built on the first call; the language makes that safe with
// several threads.
SessionSlot& process_slot() {
  static SessionSlot slot;
  return slot;
}

}  // namespace tavix::ai_chat
