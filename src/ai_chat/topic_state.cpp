/*
 * Keeps the topic's record, made up of the push-to-talk floor, the rate limits and the sessions
 * other owners announced, and decides what an incoming message leads to. The decision takes a
 * message with a snapshot of the local situation and returns an action for the receiver to carry
 * out; it may change the record but touches no session, room or page. Each `TopicState` method
 * locks for itself, so a sequence of calls is not atomic and a returned value may already be
 * outdated. The remaining functions build page payloads and log texts.
 */
#include "ai_chat/topic_state.hpp"

#include <utility>

#include "logging/log.hpp"

namespace tavix::ai_chat::topic {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::topic";

// Merges the lambdas of `handle_owner_request` into one visitor.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Sliding window per sender, oldest instant in front. An instant exactly `kRateWindow` old no
// longer counts. Refused attempts are not recorded, so trying again does not lengthen the wait:
// with a limit of 2 and calls at 0, 1 and 2 seconds inside one window, the third is refused, and a
// place is free once the first has aged out. It has no lock of its own; the callers hold the
// state's mutex.
bool SlidingWindowLimit::check(const std::string& sender, MonoTime now) {
  auto& instants = senders[sender];
  while (!instants.empty() && now - instants.front() >= kRateWindow) instants.pop_front();
  if (instants.size() >= limit) return false;
  instants.push_back(now);
  return true;
}

void TopicState::reset() {
  std::lock_guard lock(mutex_);
  // The record also contains the floor and the remote sessions, so this one assignment clears them
  // together with the limits.
  record_ = AiChatRateLimits{};
}

// Granted when the floor is free or already belongs to the caller; a refusal carries the holder's
// name. Claiming again moves `claimed_at` but not `heartbeat_at`, so repeated claims alone do not
// hold off the silence limit.
Claim TopicState::claim(const std::string& identity, MonoTime now) {
  std::lock_guard lock(mutex_);
  auto& f = record_.floor;
  if (!f.holder) {
    f.holder = identity;
    f.claimed_at = now;
    f.heartbeat_at = now;
    return {true, {}};
  }
  if (*f.holder == identity) {
    f.claimed_at = now;
    return {true, {}};
  }
  return {false, *f.holder};
}

// True only if this identity held the floor. Callers rely on that to decide whether the open turn
// is theirs to close.
bool TopicState::release(const std::string& identity) {
  std::lock_guard lock(mutex_);
  auto& f = record_.floor;
  if (!f.holder || *f.holder != identity) return false;
  f = PushToTalkFloor{};
  return true;
}

void TopicState::heartbeat(const std::string& identity, MonoTime now) {
  std::lock_guard lock(mutex_);
  auto& f = record_.floor;
  // A late heartbeat from a former holder is ignored, so it cannot prolong the next holder's time.
  if (f.holder && *f.holder == identity) f.heartbeat_at = now;
}

std::optional<std::string> TopicState::expire(MonoTime now) {
  std::lock_guard lock(mutex_);
  auto& f = record_.floor;
  if (!f.holder) return std::nullopt;
  // Either limit is enough to end the hold, and reaching it exactly counts: the floor survives
  // only while both ages are below their limits.
  if (now - f.claimed_at < kFloorClaimLimit && now - f.heartbeat_at < kFloorHeartbeatLimit) return std::nullopt;
  auto former = std::move(f.holder);
  // A moved-from optional still counts as set, so the floor has to be overwritten to become free.
  // The former holder is therefore reported once, and the next call returns none.
  f = PushToTalkFloor{};
  return former;
}

std::optional<std::string> TopicState::holder() {
  std::lock_guard lock(mutex_);
  return record_.floor.holder;
}

// Starts and stops draw on one shared allowance, while claims and typed turns have their own. In
// all three methods the warning is logged after the lock is released, so logging does not hold up
// other users of the state.
bool TopicState::allow_start_stop(const std::string& sender, MonoTime now) {
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    allowed = record_.start_stop.check(sender, now);
  }
  if (!allowed) TAVIX_WARN(kTarget, "ai_chat: rate-limited start/stop requests from '{}'", sender);
  return allowed;
}

// Renewed claims from the topic count too, because `handle_owner_request` asks here before it
// calls `claim`.
bool TopicState::allow_claim(const std::string& sender, MonoTime now) {
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    allowed = record_.claims.check(sender, now);
  }
  if (!allowed) TAVIX_WARN(kTarget, "ai_chat: rate-limited push-to-talk claims from '{}'", sender);
  return allowed;
}

bool TopicState::allow_typed_turn(const std::string& sender, MonoTime now) {
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    allowed = record_.typed_turns.check(sender, now);
  }
  if (!allowed) TAVIX_WARN(kTarget, "ai_chat: rate-limited typed turns from '{}'", sender);
  return allowed;
}

void TopicState::upsert(const WindowKey& key, const body::State& state, MonoTime now) {
  std::lock_guard lock(mutex_);
  // An inactive state is kept if it carries an error, so that `remote_session` can still show why
  // the session failed. Each stored message renews `received_at`, which is what keeps the entry
  // from being swept.
  if (state.active || state.error) record_.remote_sessions[key] = {state, now};
  else record_.remote_sessions.erase(key);
}

std::optional<AiChatRemoteSession> TopicState::remote_session_entry(const WindowKey& key) {
  std::lock_guard lock(mutex_);
  auto it = record_.remote_sessions.find(key);
  if (it == record_.remote_sessions.end()) return std::nullopt;
  return it->second;
}

// Removes entries whose last message is at least `kRemoteSessionStale` old. The keys are returned
// so that the caller can notify the pages after the lock is released.
std::vector<WindowKey> TopicState::sweep(MonoTime now) {
  std::lock_guard lock(mutex_);
  std::vector<WindowKey> removed;
  std::erase_if(record_.remote_sessions, [&](const auto& entry) {
    if (now - entry.second.received_at < kRemoteSessionStale) return false;
    removed.push_back(entry.first);
    return true;
  });
  return removed;
}

// One owner may have sessions on several windows; all of them go, whatever their age.
std::vector<WindowKey> TopicState::remove_by_owner(const std::string& identity) {
  std::lock_guard lock(mutex_);
  std::vector<WindowKey> removed;
  std::erase_if(record_.remote_sessions, [&](const auto& entry) {
    if (entry.first.owner_identity != identity) return false;
    removed.push_back(entry.first);
    return true;
  });
  return removed;
}

// One instance for the whole process, built at the first call, and the default state of a
// `TopicContext`.
TopicState& topic_state() {
  static TopicState state;
  return state;
}

// Uses the same key names as `encode` but has no `v` or `type`. Empty optionals are left out.
json::OrderedJson remote_state_json(const WindowKey& key, const body::State& state) {
  json::OrderedJson j = json::OrderedJson::object();
  j["windowId"] = key.window_id;
  j["ownerIdentity"] = key.owner_identity;
  j["active"] = state.active;
  if (state.started_by) j["startedBy"] = *state.started_by;
  if (state.seconds_left) j["secondsLeft"] = *state.seconds_left;
  if (state.active_speaker) j["activeSpeaker"] = *state.active_speaker;
  if (state.error) j["error"] = *state.error;
  return j;
}

// A default state is inactive with no optionals, so only the window, the owner and `active: false`
// are written.
json::OrderedJson inactive_state_json(const WindowKey& key) { return remote_state_json(key, body::State{}); }

json::OrderedJson remote_transcript_json(const WindowKey& key, const body::Transcript& t) {
  json::OrderedJson j = json::OrderedJson::object();
  j["windowId"] = key.window_id;
  j["ownerIdentity"] = key.owner_identity;
  j["role"] = t.role;
  j["text"] = t.text;
  j["final"] = t.final;
  return j;
}

std::string_view name_of(AiChatRejectReason r) {
  switch (r) {
    case AiChatRejectReason::UnsupportedVersion: return "UnsupportedVersion";
    case AiChatRejectReason::NotSelf: return "NotSelf";
    case AiChatRejectReason::NotWindowOwner: return "NotWindowOwner";
  }
  // Reached only by a value outside the enumeration.
  return "UnsupportedVersion";
}

// The version is checked first, so a message that breaks several rules is reported as
// `UnsupportedVersion`. State and transcript must come from the owner they name: a state for
// "anna" sent by "ben" gives `NotWindowOwner`. Floor messages need a non-empty sender, since that
// identity becomes the holder.
std::optional<AiChatRejectReason> reject_reason(const AiChatTopicMessage& m, std::string_view sender) {
  if (m.v != 1) return AiChatRejectReason::UnsupportedVersion;
  const bool floor_message = std::holds_alternative<body::PttStart>(m.body) ||
                             std::holds_alternative<body::PttEnd>(m.body);
  if (floor_message && sender.empty()) return AiChatRejectReason::NotSelf;
  const bool owner_message = std::holds_alternative<body::State>(m.body) ||
                             std::holds_alternative<body::Transcript>(m.body);
  if (owner_message && sender != m.key.owner_identity) return AiChatRejectReason::NotWindowOwner;
  return std::nullopt;
}

std::string text_of(const AiChatIgnoreReason& r) {
  using K = AiChatIgnoreReason::Kind;
  switch (r.kind) {
    // `inner` is meaningful for this kind alone, giving for example "Unauthorized(NotSelf)".
    case K::Unauthorized: return "Unauthorized(" + std::string(name_of(r.inner)) + ")";
    case K::NotTheOwner: return "NotTheOwner";
    case K::WrongWindow: return "WrongWindow";
    case K::RateLimited: return "RateLimited";
    case K::NotTheHolder: return "NotTheHolder";
    case K::OwnEcho: return "OwnEcho";
  }
  return "NotTheOwner";
}

// For claims and typed turns the order is owner, window, rate limit, then the change itself, so a
// message meant for another owner or window uses up no allowance. Claiming and releasing the floor
// happen in here, before the action is carried out; a caller that then cannot open the turn has to
// release the floor again.
AiChatTopicAction handle_owner_request(TopicState& state, const DecisionInputs& in) {
  using K = AiChatIgnoreReason::Kind;
  auto ignore = [](K kind) -> AiChatTopicAction { return action::Ignore{{kind, {}}}; };
  const auto& m = in.message;
  if (auto r = reject_reason(m, in.sender)) return action::Ignore{{K::Unauthorized, *r}};
  // Without a local identity nothing is addressed to this machine: requests are ignored, while
  // other owners' states and transcripts still pass.
  const bool addressed = in.local_identity && *in.local_identity == m.key.owner_identity;
  const std::uint32_t window = m.key.window_id;
  // An empty `live_window` equals no number, so this is false when no session is live.
  const bool live_here = in.live_window == window;
  const std::string& s = in.sender;

  // Every lambda names its return type because `std::visit` needs the same one from all of them.
  return std::visit(Overloaded{
                        [&](const body::StartRequest&) -> AiChatTopicAction {
                          if (!addressed) return ignore(K::NotTheOwner);
                          if (!state.allow_start_stop(s, in.now)) return ignore(K::RateLimited);
                          return action::StartSession{s, window};
                        },
                        [&](const body::StopRequest&) -> AiChatTopicAction {
                          if (!addressed) return ignore(K::NotTheOwner);
                          if (!state.allow_start_stop(s, in.now)) return ignore(K::RateLimited);
                          // Compared with the active window, not the live one, and only after the
                          // rate limit, so a stop for the wrong window still uses up allowance.
                          if (in.active_window != window) return ignore(K::WrongWindow);
                          return action::StopSession{window};
                        },
                        [&](const body::PttStart&) -> AiChatTopicAction {
                          if (!addressed) return ignore(K::NotTheOwner);
                          if (!live_here) return ignore(K::WrongWindow);
                          if (!state.allow_claim(s, in.now)) return ignore(K::RateLimited);
                          auto claimed = state.claim(s, in.now);
                          if (!claimed.granted) return action::RefuseFloor{claimed.holder, window};
                          std::optional<std::string> source;
                          // `addressed` guarantees that the local identity is set. The source
                          // stays empty for the local speaker, which makes `carry_out` skip
                          // attaching remote audio.
                          if (s != *in.local_identity) source = s;
                          return action::GrantFloor{s, source, window};
                        },
                        [&](const body::PttEnd&) -> AiChatTopicAction {
                          if (!addressed) return ignore(K::NotTheOwner);
                          if (!live_here) return ignore(K::WrongWindow);
                          if (!state.release(s)) return ignore(K::NotTheHolder);
                          return action::ReleaseFloor{s, window};
                        },
                        [&](const body::SendText& t) -> AiChatTopicAction {
                          if (!addressed) return ignore(K::NotTheOwner);
                          if (!live_here) return ignore(K::WrongWindow);
                          if (!state.allow_typed_turn(s, in.now)) return ignore(K::RateLimited);
                          // The text is passed on unchecked; the slot's `submit_text` decides
                          // whether to accept it.
                          return action::SubmitText{s, t.text, window};
                        },
                        [&](const body::State& st) -> AiChatTopicAction {
                          // `reject_reason` has shown that the sender is the owner, so an
                          // addressed state is this machine's own message.
                          if (addressed) return ignore(K::OwnEcho);
                          // Stored before the action is returned, so a page that reacts to the
                          // event by asking for the session finds this state.
                          state.upsert(m.key, st, in.now);
                          return action::RemoteState{m.key, st};
                        },
                        [&](const body::Transcript& t) -> AiChatTopicAction {
                          if (addressed) return ignore(K::OwnEcho);
                          return action::RemoteTranscript{m.key, t};
                        },
                    },
                    m.body);
}

}  // namespace tavix::ai_chat::topic
