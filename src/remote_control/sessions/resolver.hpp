#pragma once
// Admitted input waits in one process-wide resolve queue for the resolver
// thread, which checks it again against the grant, the version-2 operation
// and the live share, bounds text, keeps the controller's pointer position
// and held input up to date, and turns it into a replay job. Pointer moves
// and wheel turns wait in a bounded part of the queue where a newer one for
// the same (controller, window, lane) takes the older one's place, so motion
// never delays a click or a key and never grows the queue without bound.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/replay_job.hpp"
#include "remote_control/sessions/admission.hpp"
#include "remote_control/sessions/revocation.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::TargetFrame;
using remote_control::protocol::UnreliableLane;

inline constexpr std::size_t kHighRateCapacity = 256;
inline constexpr std::size_t kMaxReplayTextChars = 1000;
inline constexpr std::chrono::milliseconds kRecentTargetGrace{250};
inline constexpr std::chrono::seconds kShareTargetCacheLife{1};

struct ResolveJob {
  RemoteControlMessage message;
  std::string local_identity;
  std::optional<AdmissionEnvelope> envelope;
  // The identity results are sent from; none when no room was joined.
  std::optional<std::string> reply_identity;
  MonoTime arrival{};
};

struct CoalescingKey {
  std::string controller;
  std::uint32_t window_id = 0;
  UnreliableLane lane = UnreliableLane::PointerMove;
  bool operator==(const CoalescingKey&) const = default;
};
// High-rate jobs only: hover moves and wheels without the version-2 identity.
std::optional<CoalescingKey> coalescing_key(const RemoteControlMessage& message);

class ResolveQueue {
 public:
  enum class Pushed : std::uint8_t { queued, coalesced, refused };
  Pushed push(ResolveJob job);
  // Reliable jobs first, then high-rate ones; blocks while both are empty or
  // until `stop`.
  std::optional<ResolveJob> take();
  std::optional<ResolveJob> try_take();
  void stop();
  // The taker finished the job `take` gave it.
  void finished();
  // Nothing waiting and nothing taken but unfinished.
  bool idle() const;
  std::size_t ordered_size() const;
  std::size_t high_rate_size() const;

 private:
  std::optional<ResolveJob> pop_locked();
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResolveJob> ordered_;
  std::deque<std::pair<CoalescingKey, ResolveJob>> high_rate_;
  bool stopped_ = false;
  std::size_t unfinished_ = 0;
};

// The share's visible target of a window, as the resolver needs it.
struct ShareTargetAnswer {
  enum class Kind : std::uint8_t { found, off_screen, unavailable, not_shared } kind = Kind::not_shared;
  TargetFrame frame;
};

class ResolveHost {
 public:
  virtual ~ResolveHost() = default;
  virtual bool session_available() = 0;
  virtual ShareTargetAnswer visible_share_target(std::uint32_t window_id) = 0;
  virtual bool is_display_share(std::uint32_t window_id) = 0;
  // The window's owner process, when the session can name it now.
  virtual std::optional<std::uint32_t> owner_pid(std::uint32_t window_id) = 0;
  // Lets go of the keys injection holds down in the window.
  virtual void release_window_keys(std::uint32_t window_id) = 0;
  virtual void send_status(const RemoteControlStatusEvent& event) = 0;
  virtual void publish_failure_notice(const RemoteControlMessage& input, const RemoteControlStatusEvent& event) = 0;
  virtual void emit_local_status(const RemoteControlStatusEvent& event) = 0;
  // The controller's click or typing shown to the room at (x, y).
  virtual void publish_activity(std::uint32_t window_id, const std::string& controller, double x, double y,
                                std::string_view activity) = 0;
  virtual void publish_result(const RemoteControlMessage& result) = 0;
  // `reply_identity`: whom a version-2 result is sent from; none for
  // releases and when no room was joined.
  virtual void dispatch_to_replay_shard(ReplayJob job, std::optional<std::string> reply_identity) = 0;
};

class Resolver {
 public:
  Resolver(RemoteControlCore& core, Clocks& clocks, Revocations& revocations, ResolveHost& host);
  ~Resolver();

  // Ends the resolver thread after the job it is on; jobs still queued are
  // dropped and later ones are never resolved. Returns once the thread is
  // gone. Idempotent.
  void stop();

  // The receive task's hand-over; starts the resolver thread on first use.
  void enqueue(ResolveJob job);
  // One job, on the caller's thread (the resolver thread's body).
  void resolve(ResolveJob job);

  // The one-second cache of each window's target: a refresh, a hidden or a
  // gone window also lets go of the keys held into it.
  ShareTargetAnswer cached_share_target(std::uint32_t window_id);
  void forget_share_targets(std::optional<std::uint32_t> window_id);
  std::optional<std::uint32_t> share_target_pid(std::uint32_t window_id);

  ResolveQueue& queue() { return queue_; }
  std::uint64_t dropped_high_rate() const { return dropped_.load(); }
  // No job waiting and none being resolved.
  bool idle() const;

 private:
  bool recheck_authorization(const RemoteControlMessage& message);
  void refuse(const ResolveJob& job, std::string outcome, RemoteControlFailureCode code, bool record);
  void run();

  RemoteControlCore& core_;
  Clocks& clocks_;
  Revocations& revocations_;
  ResolveHost& host_;
  ResolveQueue queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::once_flag started_;
  std::mutex thread_mutex_;
  bool stopped_ = false;  // under thread_mutex_
  std::thread thread_;    // under thread_mutex_

  std::mutex targets_mutex_;
  std::unordered_map<std::uint32_t, std::pair<TargetFrame, MonoTime>> cached_targets_;
  std::unordered_map<std::uint32_t, std::pair<MonoTime, std::uint32_t>> recent_targets_;
};

}  // namespace tavix::remote_control::sessions
