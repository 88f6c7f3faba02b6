#pragma once
// What every participant keeps of the assistant's topic for the joined
// room: the push-to-talk floor of the local session, three per-sender
// limits on requests, and the last state other participants announced for
// their sessions. One record behind one lock, replaced at every join; no
// operation holds the lock across a wait or together with the session
// slot's.
//
// The decision what a received message asks of this participant is one
// function over the message, its sender, the local session and this
// record; the receiver then carries the action out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_chat/topic_message.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

namespace tavix::ai_chat::topic {

inline constexpr std::chrono::seconds kFloorClaimLimit{60};
inline constexpr std::chrono::seconds kFloorHeartbeatLimit{5};
inline constexpr std::chrono::milliseconds kSafetyTimerPeriod{500};
inline constexpr std::chrono::seconds kRemoteSessionStale{15};
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kStartStopLimit = 5;
inline constexpr std::size_t kClaimLimit = 30;
inline constexpr std::size_t kTypedTurnLimit = 20;
// The speaker of a turn opened on this machine outside a room.
inline constexpr std::string_view kLocalSpeakerOutsideRoom = "You";

struct PushToTalkFloor {
  std::optional<std::string> holder;
  MonoTime claimed_at{};
  MonoTime heartbeat_at{};
};

// The instants of the messages let through per sender, oldest first; never
// more than `limit` of them.
struct SlidingWindowLimit {
  std::size_t limit = 0;
  std::map<std::string, std::deque<MonoTime>> senders;
  bool check(const std::string& sender, MonoTime now);
};

struct AiChatRemoteSession {
  body::State state;
  MonoTime received_at{};
};

struct WindowKeyLess {
  bool operator()(const WindowKey& a, const WindowKey& b) const {
    return a.window_id != b.window_id ? a.window_id < b.window_id : a.owner_identity < b.owner_identity;
  }
};

struct AiChatRateLimits {
  PushToTalkFloor floor;
  std::map<WindowKey, AiChatRemoteSession, WindowKeyLess> remote_sessions;
  SlidingWindowLimit start_stop{kStartStopLimit, {}};
  SlidingWindowLimit claims{kClaimLimit, {}};
  SlidingWindowLimit typed_turns{kTypedTurnLimit, {}};
};

struct Claim {
  bool granted = false;
  std::string holder;  // when refused
};

// The process-wide topic state. Each member takes the lock for its own
// duration only.
class TopicState {
 public:
  // A fresh record: the floor free, the table empty, the limits forgotten.
  void reset();

  Claim claim(const std::string& identity, MonoTime now);
  bool release(const std::string& identity);
  void heartbeat(const std::string& identity, MonoTime now);
  // The former holder when the floor has just expired.
  std::optional<std::string> expire(MonoTime now);
  std::optional<std::string> holder();

  // With the limit's warning when it refuses.
  bool allow_start_stop(const std::string& sender, MonoTime now);
  bool allow_claim(const std::string& sender, MonoTime now);
  bool allow_typed_turn(const std::string& sender, MonoTime now);

  void upsert(const WindowKey& key, const body::State& state, MonoTime now);
  std::optional<AiChatRemoteSession> remote_session_entry(const WindowKey& key);
  std::vector<WindowKey> sweep(MonoTime now);
  std::vector<WindowKey> remove_by_owner(const std::string& identity);

 private:
  std::mutex mutex_;
  AiChatRateLimits record_;
};

TopicState& topic_state();

// The pages' views of another participant's session.
json::OrderedJson remote_state_json(const WindowKey& key, const body::State& state);
json::OrderedJson inactive_state_json(const WindowKey& key);
json::OrderedJson remote_transcript_json(const WindowKey& key, const body::Transcript& t);

enum class AiChatRejectReason { UnsupportedVersion, NotSelf, NotWindowOwner };
std::string_view name_of(AiChatRejectReason r);
// The first check a message fails, in the receiver's order.
std::optional<AiChatRejectReason> reject_reason(const AiChatTopicMessage& m, std::string_view sender);

struct AiChatIgnoreReason {
  enum class Kind { Unauthorized, NotTheOwner, WrongWindow, RateLimited, NotTheHolder, OwnEcho };
  Kind kind = Kind::NotTheOwner;
  AiChatRejectReason inner = AiChatRejectReason::UnsupportedVersion;  // for Unauthorized
  bool operator==(const AiChatIgnoreReason& o) const {
    return kind == o.kind && (kind != Kind::Unauthorized || inner == o.inner);
  }
};
// "NotTheOwner", "Unauthorized(NotWindowOwner)", ...
std::string text_of(const AiChatIgnoreReason& r);

namespace action {
struct StartSession {
  std::string requester;
  std::uint32_t window_id = 0;
  bool operator==(const StartSession&) const = default;
};
struct StopSession {
  std::uint32_t window_id = 0;
  bool operator==(const StopSession&) const = default;
};
struct GrantFloor {
  std::string speaker;
  std::optional<std::string> audio_source;  // none: the local microphone
  std::uint32_t window_id = 0;
  bool operator==(const GrantFloor&) const = default;
};
struct RefuseFloor {
  std::string holder;
  std::uint32_t window_id = 0;
  bool operator==(const RefuseFloor&) const = default;
};
struct ReleaseFloor {
  std::string speaker;
  std::uint32_t window_id = 0;
  bool operator==(const ReleaseFloor&) const = default;
};
struct SubmitText {
  std::string speaker;
  std::string text;
  std::uint32_t window_id = 0;
  bool operator==(const SubmitText&) const = default;
};
struct RemoteState {
  WindowKey key;
  body::State state;
  bool operator==(const RemoteState&) const = default;
};
struct RemoteTranscript {
  WindowKey key;
  body::Transcript transcript;
  bool operator==(const RemoteTranscript&) const = default;
};
struct Ignore {
  AiChatIgnoreReason reason;
  bool operator==(const Ignore&) const = default;
};
}  // namespace action
using AiChatTopicAction = std::variant<action::StartSession, action::StopSession, action::GrantFloor,
                                       action::RefuseFloor, action::ReleaseFloor, action::SubmitText,
                                       action::RemoteState, action::RemoteTranscript, action::Ignore>;

struct DecisionInputs {
  AiChatTopicMessage message;
  std::string sender;
  std::optional<std::string> local_identity;  // none outside a room
  std::optional<std::uint32_t> live_window;
  std::optional<std::uint32_t> active_window;  // connecting or live
  MonoTime now{};
};

// Apart from the limits' warnings, its only effects are on `state`.
AiChatTopicAction handle_owner_request(TopicState& state, const DecisionInputs& in);

}  // namespace tavix::ai_chat::topic
