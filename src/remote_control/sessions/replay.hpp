#pragma once
// Replay shards: the threads that inject resolved input. One shard per
// target process (at most 16, the rest through one overflow shard), each a
// bounded queue of 256 jobs run one at a time in order; a shard idle for
// 30 s ends itself. Each job runs on an injection thread of its own under a
// 500 ms deadline, one at a time per target process, so a hung target costs
// one thread and blocks only itself. Bursts of hover moves and legacy wheel
// steps collapse into one injection; texts go in pieces of 32 characters,
// and a piece that fails ends its text (the rest would arrive with a gap).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/replay_job.hpp"
#include "remote_control/sessions/admission.hpp"
#include "remote_control/sessions/consent.hpp"

namespace tavix::remote_control::sessions {

inline constexpr std::size_t kShardQueueCapacity = 256;
inline constexpr std::size_t kShardCap = 16;
inline constexpr std::size_t kTextPieceChars = 32;
inline constexpr std::chrono::milliseconds kInjectionDeadline{500};
inline constexpr std::chrono::seconds kShardIdleLife{30};

// A shard's key: the target process, or none (the overflow shard).
struct ReplayShardKey {
  std::optional<std::uint32_t> pid;
  auto operator<=>(const ReplayShardKey&) const = default;
  // "Pid(4242)" or "Unknown".
  std::string printed() const;
};
ReplayShardKey shard_key(const ReplayJob& job);

struct InjectionResult {
  std::optional<std::string> error;  // none: injected
  bool key_press = false;
  std::uint8_t focus = 2;  // 0 no, 1 yes, 2 not applicable
  std::optional<std::uint8_t> route;
};

// What replay needs of the platform and the room.
class ReplayHost {
 public:
  virtual ~ReplayHost() = default;
  // Runs on an injection thread; `cancelled` turns true when the deadline
  // passed, after which further synthesized input of the job must be refused.
  virtual InjectionResult inject(const ReplayJob& job, const std::atomic<bool>& cancelled) = 0;
  virtual void publish_result(const RemoteControlMessage& result) = 0;
  // The throttled notice for a failed legacy input.
  virtual void status_for_failure(const RemoteControlMessage& input, std::string_view error) = 0;
  virtual ShareControlMode window_control_mode(std::uint32_t window_id) = 0;
};

struct ReplayStatsSnapshot {
  std::vector<std::uint64_t> durations_ms;  // the last 512 successes
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
};

class ReplayShards {
 public:
  struct Options {
    std::chrono::nanoseconds deadline = kInjectionDeadline;
    std::chrono::nanoseconds idle_life = kShardIdleLife;
  };
  ReplayShards(RemoteControlCore& core, Clocks& clocks, ReplayHost& host, Options options);
  ReplayShards(RemoteControlCore& core, Clocks& clocks, ReplayHost& host)
      : ReplayShards(core, clocks, host, Options{}) {}
  // Closes every shard and waits for the shard and injection threads.
  ~ReplayShards();
  // The same, before the destructor: jobs still queued are dropped, and a
  // job dispatched later is answered as not queued. Idempotent.
  void stop();

  // Never waits for a shard; a job that cannot be queued is answered here.
  void dispatch(ReplayJob job, std::optional<std::string> reply_identity);

  // No job queued or running and no injection thread alive.
  bool idle() const;
  // Jobs queued, in a backlog or running, over every shard.
  std::size_t pending_jobs() const {
    std::lock_guard life(life_mutex_);
    return pending_jobs_;
  }
  std::size_t shard_count() const;
  std::uint32_t high_rate_drops() const { return drops_.load(); }
  ReplayStatsSnapshot take_stats();

 private:
  struct Item {
    ReplayJob job;
    std::optional<std::string> reply;
  };
  struct Shard;

  void shard_main(std::shared_ptr<Shard> shard);
  // One job (and what its coalescing took); false when the shard must end.
  void run_job(Shard& shard, Item item);
  InjectionResult inject_with_deadline(const ReplayJob& job, bool& timed_out);
  void report(const Item& item, std::string outcome, std::optional<RemoteControlFailureCode> code, bool publish);
  void job_done();

  RemoteControlCore& core_;
  Clocks& clocks_;
  ReplayHost& host_;
  Options options_;

  mutable std::mutex registry_mutex_;
  std::map<ReplayShardKey, std::shared_ptr<Shard>> shards_;
  bool closing_ = false;

  std::mutex injecting_mutex_;
  std::set<ReplayShardKey> injecting_;

  mutable std::mutex life_mutex_;
  std::condition_variable life_cv_;
  std::size_t live_threads_ = 0;  // shard and injection threads
  std::size_t inject_threads_ = 0;
  std::size_t pending_jobs_ = 0;  // queued, in a backlog or running

  std::mutex stats_mutex_;
  std::deque<std::uint64_t> durations_;
  std::uint64_t successes_ = 0;
  std::uint64_t failures_ = 0;
  std::atomic<std::uint32_t> drops_{0};
};

}  // namespace tavix::remote_control::sessions
