/*
 * Replays remote input on one thread per target process, so a slow target does not hold up the
 * others. dispatch() picks or starts a shard and queues the job; shard_main() takes jobs in turn
 * and hands them to run_job(), which merges, splits, checks and injects them, then reports the
 * outcome. Each injection runs on a further thread, so that the shard can give up at a deadline.
 * Where locks nest, the order is registry, shard, life. The threads are detached and use this
 * object, so stop() waits until the last has ended.
 */
#include "remote_control/sessions/replay.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";

double millis_between(MonoTime from, MonoTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
using protocol::RemoteControlAction;
using protocol::RemoteControlType;
using F = RemoteControlFailureCode;
using protocol::UnreliableLane;

// Only inputs that a newer one may replace have a lane: moves with no button down, and wheel steps
// that are not complete v2. A drag move has a button set and gets none, so each point of a drag is
// replayed.
std::optional<UnreliableLane> lane_of(const RemoteControlMessage& m) {
  if (m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && m.buttons.value_or(0) == 0)
    return UnreliableLane::PointerMove;
  if (m.kind == RemoteControlType::wheel && !is_complete_v2(m)) return UnreliableLane::Wheel;
  return std::nullopt;
}

// High-rate inputs are sampled by sequence number: a move with seq 240 is logged, 241 is not.
// Clicks, keys and text are logged each time.
bool logged(const RemoteControlMessage& m) {
  switch (m.kind) {
    case RemoteControlType::pointer: return m.action != RemoteControlAction::move || m.seq % 120 == 0;
    case RemoteControlType::key:
    case RemoteControlType::text: return true;
    case RemoteControlType::wheel: return m.seq % 120 == 0;
    default: return false;
  }
}

// Byte offset after the first `n` scalar values, or none when the text has
// no more than `n`.
std::optional<std::size_t> split_after(std::string_view text, std::size_t n) {
  // Counts characters but returns bytes, so a cut never falls inside a character. For "aéb" and n
  // = 2 the result is 3, as é takes two bytes; for "aé" it is none, since nothing would be left
  // over.
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    if (!decode_utf8(text, pos)) ++pos;
    ++count;
  }
  if (pos >= text.size()) return std::nullopt;
  return pos;
}

std::string printed_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// One injected input as usage analytics sees it: its kind, action, whether
// focus moved and the route that delivered it.
void record_injected_input(const RemoteControlMessage& m, const InjectionResult& result) {
  analytics::RcMessageKind kind = analytics::RcMessageKind::other;
  switch (m.kind) {
    case RemoteControlType::pointer: kind = analytics::RcMessageKind::pointer; break;
    case RemoteControlType::wheel: kind = analytics::RcMessageKind::wheel; break;
    case RemoteControlType::key: kind = analytics::RcMessageKind::key; break;
    case RemoteControlType::text: kind = analytics::RcMessageKind::text; break;
    default: break;
  }
  const RemoteControlAction action = m.action.value_or(RemoteControlAction::unknown);
  const auto focus = result.focus == 1   ? analytics::FocusMoved::yes
                     : result.focus == 0 ? analytics::FocusMoved::no
                                         : analytics::FocusMoved::unknown;
  std::optional<analytics::InjectionRoute> route;
  // The range check comes before the cast, so a route number past the last enumerator is recorded
  // as no route.
  if (result.route && *result.route <= static_cast<std::uint8_t>(analytics::InjectionRoute::uia))
    route = static_cast<analytics::InjectionRoute>(*result.route);
  analytics::capture_remote_control_input(kind, action, focus, route);
}

std::string_view route_name(std::optional<std::uint8_t> route) {
  // Indexed by the route number, so the order matters: 7 gives "send_input", and 10 or more gives
  // "none".
  static constexpr std::array<std::string_view, 10> kNames{"ax_pressable", "ax_text",  "ax_scroll", "ax_shortcut",
                                                           "session_tap",  "skylight", "pid_post",  "send_input",
                                                           "post_message", "uia"};
  if (!route || *route >= kNames.size()) return "none";
  return kNames[*route];
}

}  // namespace

std::string ReplayShardKey::printed() const { return pid ? fmt::format("Pid({})", *pid) : std::string("Unknown"); }

ReplayShardKey shard_key(const ReplayJob& job) {
  // Jobs without a pid, or with pid 0, share the one shard whose key is empty.
  if (job.target_pid && *job.target_pid > 0) return ReplayShardKey{job.target_pid};
  return ReplayShardKey{};
}

// `mutex` guards all the mutable state. The backlog is read before the queue and only the shard's
// thread adds to it, so it can hold inputs that must run ahead of the queue.
struct ReplayShards::Shard {
  ReplayShardKey key;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> queue;
  std::deque<Item> backlog;  // the shard thread's own
  bool closed = false;
};

ReplayShards::ReplayShards(RemoteControlCore& core, Clocks& clocks, ReplayHost& host, Options options)
    : core_(core), clocks_(clocks), host_(host), options_(options) {}

ReplayShards::~ReplayShards() { stop(); }

// Closing stops new jobs, but a shard still runs what it has queued before it ends. The wait also
// covers injection threads whose deadline has passed, because they still use this object.
void ReplayShards::stop() {
  {
    std::lock_guard lock(registry_mutex_);
    closing_ = true;
    for (auto& [key, shard] : shards_) {
      std::lock_guard shard_lock(shard->mutex);
      shard->closed = true;
      shard->ready.notify_all();
    }
  }
  std::unique_lock lock(life_mutex_);
  life_cv_.wait(lock, [&] { return live_threads_ == 0; });
}

void ReplayShards::job_done() {
  std::lock_guard lock(life_mutex_);
  --pending_jobs_;
  life_cv_.notify_all();
}

bool ReplayShards::idle() const {
  std::lock_guard lock(life_mutex_);
  // Shard threads waiting for work do not count as busy. That is why injection threads have a
  // counter of their own besides `live_threads_`: one that outlives its deadline keeps this false
  // after its job is done.
  return pending_jobs_ == 0 && inject_threads_ == 0;
}

std::size_t ReplayShards::shard_count() const {
  std::lock_guard lock(registry_mutex_);
  return shards_.size();
}

ReplayStatsSnapshot ReplayShards::take_stats() {
  // Copying and resetting under one lock means that each injection lands in exactly one snapshot.
  std::lock_guard lock(stats_mutex_);
  ReplayStatsSnapshot s{{durations_.begin(), durations_.end()}, successes_, failures_};
  durations_.clear();
  successes_ = failures_ = 0;
  return s;
}

// Does nothing for a job without an envelope. With an envelope but no reply address, the result is
// recorded in the core and not sent.
void ReplayShards::report(const Item& item, std::string outcome, std::optional<F> code, bool publish) {
  if (!publish || !item.job.envelope) return;
  const protocol::OperationResult result{outcome, code, RemoteControlDeliveryRoute::replay, {}};
  // Only the first result of an operation still in flight is kept and sent.
  if (!core_.record_operation_result(*item.job.envelope, result) || !item.reply) return;
  host_.publish_result(build_result_message(
      *item.job.envelope, *item.reply, OperationOutcome{std::move(outcome), code, RemoteControlDeliveryRoute::replay},
      clocks_.wall_now()));
}

void ReplayShards::dispatch(ReplayJob job, std::optional<std::string> reply) {
  auto key = shard_key(job);
  std::shared_ptr<Shard> shard;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = closing_ ? shards_.end() : shards_.find(key);
    // Only a job with a pid is turned away at the cap. The shared shard may still be created then,
    // so the registry can hold one shard more than the cap.
    if (!closing_ && it == shards_.end() && key.pid && shards_.size() >= kShardCap) {
      TAVIX_WARN(kTarget, "remote-control: replay shard pool at cap ({}); routing {} through the shared overflow shard",
                 kShardCap, key.printed());
      key = ReplayShardKey{};
      it = shards_.find(key);
    }
    if (closing_) {
      // Shutting down: nobody will run it.
    } else if (it != shards_.end()) {
      shard = it->second;
    } else {
      shard = std::make_shared<Shard>();
      shard->key = key;
      shards_[key] = shard;
      {
        std::lock_guard life(life_mutex_);
        // Counted before the thread starts; otherwise stop() could see zero and return while the
        // new thread is about to use this object.
        ++live_threads_;
      }
      std::thread([this, shard] { shard_main(shard); }).detach();
      TAVIX_DEBUG(kTarget, "remote-control: spawned replay shard {} ({} active)", key.printed(), shards_.size());
    }
    if (shard) {
      // The registry lock is still held here. An idle shard needs that lock to leave, so it cannot
      // retire between the lookup and the push.
      std::lock_guard shard_lock(shard->mutex);
      if (shard->closed) {
        shard.reset();
      } else if (shard->queue.size() < kShardQueueCapacity) {
        {
          std::lock_guard life(life_mutex_);
          ++pending_jobs_;
        }
        shard->queue.push_back(Item{std::move(job), std::move(reply)});
        shard->ready.notify_one();
        return;
      } else {
        // A full queue refuses the new job instead of making the caller wait. The 1st, 64th, 128th
        // and so on are warnings, the rest debug lines, so a flood does not fill the log.
        const auto n = drops_.fetch_add(1) + 1;
        if (n == 1 || n % 64 == 0)
          TAVIX_WARN(kTarget,
                     "remote-control: dropped {} saturated high-rate replay event(s); latest window {} controller='{}' "
                     "seq={}",
                     n, job.message.window_id, logging::neutralize(job.message.controller_id), job.message.seq);
        else
          TAVIX_DEBUG(kTarget,
                      "remote-control: dropping saturated high-rate replay for window {} controller='{}' seq={}",
                      job.message.window_id, logging::neutralize(job.message.controller_id), job.message.seq);
        report(Item{std::move(job), std::move(reply)}, "replayFailed", F::replayFailed, true);
        return;
      }
    }
  }
  // Reached when the shards are closing. The job was not queued, so it never entered
  // `pending_jobs_` and needs no job_done().
  TAVIX_WARN(kTarget, "remote-control: replay shard queue is closed");
  report(Item{std::move(job), std::move(reply)}, "superseded", F::superseded, true);
}

void ReplayShards::shard_main(std::shared_ptr<Shard> shard) {
  set_current_thread_name("tavix-rc-shard-" + shard->key.printed());
  for (;;) {
    std::optional<Item> item;
    {
      std::unique_lock lock(shard->mutex);
      if (!shard->backlog.empty()) {
        item = std::move(shard->backlog.front());
        shard->backlog.pop_front();
      } else {
        const bool woke = shard->ready.wait_for(lock, options_.idle_life,
                                                [&] { return shard->closed || !shard->queue.empty(); });
        // The queue is looked at before `closed`, so a closing shard empties its queue first.
        if (!shard->queue.empty()) {
          item = std::move(shard->queue.front());
          shard->queue.pop_front();
        } else if (shard->closed) {
          break;
        } else if (!woke) {
          // Idle: leave the registry, unless a job came in the meantime.
          lock.unlock();
          // The shard lock had to be released first: dispatch() and stop() take the registry
          // before the shard, and the opposite order here could deadlock. A job may have slipped
          // in during that gap, hence the second look at the queue.
          std::lock_guard registry(registry_mutex_);
          std::lock_guard again(shard->mutex);
          if (!shard->queue.empty()) continue;
          shard->closed = true;
          if (auto it = shards_.find(shard->key); it != shards_.end() && it->second == shard) shards_.erase(it);
          TAVIX_DEBUG(kTarget, "remote-control: reaped idle replay shard {} after {}s ({} active)",
                      shard->key.printed(),
                      std::chrono::duration_cast<std::chrono::seconds>(options_.idle_life).count(), shards_.size());
          break;
        }
      }
    }
    if (item) run_job(*shard, std::move(*item));
  }
  std::lock_guard life(life_mutex_);
  --live_threads_;
  life_cv_.notify_all();
}

void ReplayShards::run_job(Shard& shard, Item item) {
  // Coalescing: a burst of hover moves or legacy wheel steps becomes its
  // newest member (wheels summed).
  if (auto lane = lane_of(item.job.message)) {
    for (;;) {
      std::optional<Item> next;
      {
        std::lock_guard lock(shard.mutex);
        // The same order as in shard_main(): the backlog goes first, as its inputs are due before
        // the queue's.
        auto& from = !shard.backlog.empty() ? shard.backlog : shard.queue;
        if (from.empty()) break;
        next = std::move(from.front());
        from.pop_front();
      }
      auto& a = item.job.message;
      auto& b = next->job.message;
      // Inputs merge only within the same lane, window and controller. The first that differs goes
      // to the backlog, so it still runs ahead of what is left in the queue.
      if (lane_of(b) != lane || b.window_id != a.window_id || b.controller_id != a.controller_id) {
        std::lock_guard lock(shard.mutex);
        shard.backlog.push_back(std::move(*next));
        break;
      }
      TAVIX_DEBUG(kTarget, "remote-control: coalescing {} replay for window {} controller='{}' seq {} -> {}",
                  protocol::as_str(*lane), a.window_id, logging::neutralize(a.controller_id), a.seq, b.seq);
      // Deltas are added only when both steps use the same mode, with a missing mode read as 0.
      // Steps of 3 and 4 become 7, and the sum is carried on to the next step. An axis missing
      // from both stays missing.
      if (*lane == UnreliableLane::Wheel && a.delta_mode.value_or(0) == b.delta_mode.value_or(0)) {
        const auto sum = [](std::optional<double> x, std::optional<double> y) -> std::optional<double> {
          if (!x && !y) return std::nullopt;
          return x.value_or(0) + y.value_or(0);
        };
        b.delta_x = sum(a.delta_x, b.delta_x);
        b.delta_y = sum(a.delta_y, b.delta_y);
      }
      item = std::move(*next);
      job_done();  // the replaced job ends here, without a result
    }
  }

  // Text splitting: the first 32 characters now, the rest after at most one
  // newly queued input.
  std::optional<Item> continuation;
  auto& m = item.job.message;
  if (m.kind == RemoteControlType::text && m.text) {
    if (auto cut = split_after(*m.text, kTextPieceChars)) {
      // Copied before the cut, so the rest keeps the envelope, the reply and the original
      // `publish_result`. It passes through run_job() again and may be split again: 80 characters
      // become 32, 32 and 16.
      continuation = Item{item.job, item.reply};
      continuation->job.message.text = m.text->substr(*cut);
      m.text->resize(*cut);
      // An earlier piece sends no success result; the last piece reports for the whole text.
      // Failures are reported from any piece.
      item.job.publish_result = false;
    }
  }

  bool failed = false;
  const auto now = clocks_.mono_now();
  // The result is sent directly, not through report(), which stays silent for an operation no
  // longer in flight. The sender would otherwise get no answer.
  if (item.job.envelope && item.reply && !core_.operation_in_flight(*item.job.envelope, now)) {
    host_.publish_result(build_result_message(
        *item.job.envelope, *item.reply,
        OperationOutcome{"superseded", F::superseded, RemoteControlDeliveryRoute::replay}, clocks_.wall_now()));
    failed = true;
  } else if (!item.job.release && core_.replay_epoch(m.window_id, m.controller_id) != item.job.replay_epoch) {
    TAVIX_INFO(kTarget,
               "remote-control: dropping stale queued replay for window {} controller='{}' seq={} epoch={} current={}",
               m.window_id, logging::neutralize(m.controller_id), m.seq, item.job.replay_epoch,
               core_.replay_epoch(m.window_id, m.controller_id));
    report(item, "superseded", F::superseded, true);
    failed = true;
  } else {
    const auto started = clocks_.mono_now();
    // This sample is the time from arrival to the start of injection; the one after success runs
    // from arrival to completion. `elapsed` covers the injection alone.
    if (item.job.arrival)
      rc_latency_telemetry::record_sample(rc_latency_telemetry::TelemetryRole::host,
                                          rc_latency_telemetry::kReplayInjectMs,
                                          millis_between(*item.job.arrival, started));
    if (logged(m))
      TAVIX_INFO(kTarget, "remote-control-latency: host inject_ts_ms={} {} target_pid={}",
                 wall_millis(clocks_.wall_now()), packet_summary(m), printed_pid(item.job.target_pid));
    bool timed_out = false;
    const auto result = inject_with_deadline(item.job, timed_out);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        protocol::elapsed_since(started, clocks_.mono_now()));
    if (timed_out) {
      const auto text = fmt::format("injection timeout: ax-sequence-exceeded-{}ms-deadline",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(options_.deadline).count());
      drop_input_log(m, DropReason::injection_timeout,
                     fmt::format("ax-sequence-exceeded-{}ms-deadline",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(options_.deadline).count()));
      TAVIX_WARN(kTarget,
                 "remote-control-latency: host replay timeout_ts_ms={} {} elapsed_ms={} target_pid={} deadline_ms={}",
                 wall_millis(clocks_.wall_now()), packet_summary(m), elapsed.count(), printed_pid(item.job.target_pid),
                 std::chrono::duration_cast<std::chrono::milliseconds>(options_.deadline).count());
      {
        std::lock_guard lock(stats_mutex_);
        ++failures_;
      }
      // The host gets the failure text for its status even when the job has no envelope and
      // report() sends nothing.
      host_.status_for_failure(m, text);
      report(item, "replayFailed", F::injectionTimeout, true);
      failed = true;
    } else if (result.error) {
      TAVIX_WARN(kTarget, "remote-control: replay failed for window {} from '{}': {}", m.window_id,
                 logging::neutralize(m.controller_id), *result.error);
      {
        std::lock_guard lock(stats_mutex_);
        ++failures_;
      }
      host_.status_for_failure(m, *result.error);
      report(item, "replayFailed", classify_injection_error(*result.error), true);
      failed = true;
    } else {
      {
        std::lock_guard lock(stats_mutex_);
        durations_.push_back(static_cast<std::uint64_t>(elapsed.count()));
        // Keeps the newest 512 durations. `successes_` goes on counting, so it may exceed the
        // number of durations in a snapshot.
        if (durations_.size() > 512) durations_.pop_front();
        ++successes_;
      }
      if (item.job.arrival)
        rc_latency_telemetry::record_sample(rc_latency_telemetry::TelemetryRole::host,
                                            rc_latency_telemetry::kReplayCompleteMs,
                                            millis_between(*item.job.arrival, clocks_.mono_now()));
      if (logged(m))
        TAVIX_INFO(kTarget,
                   "remote-control-latency: host replay complete_ts_ms={} {} elapsed_ms={} target_pid={} route={} "
                   "focus_moved={}",
                   wall_millis(clocks_.wall_now()), packet_summary(m), elapsed.count(),
                   printed_pid(item.job.target_pid), route_name(result.route),
                   result.focus == 1   ? "yes"
                   : result.focus == 0 ? "no"
                                       : "n/a");
      // A text split into pieces is one input: it counts once, with its last piece.
      if (!continuation) record_injected_input(m, result);
      // "applied" is for a display target, or for an input other than a wheel on a window under
      // full control. A wheel step on such a window stays "submitted".
      std::string outcome = "submitted";
      if (m.target_kind == RemoteControlTargetKind::display) outcome = "applied";
      else if (m.kind != RemoteControlType::wheel &&
               host_.window_control_mode(m.window_id) == ShareControlMode::fullControl)
        outcome = "applied";
      report(item, outcome, std::nullopt, item.job.publish_result);
    }
  }

  if (continuation) {
    if (failed) {
      // The rest of a text whose piece failed would reach the window with a
      // gap nobody typed: it ends with its piece.
      job_done();
    } else {
      {
        // The rest is counted before job_done() ends this piece. In the other order the count
        // could touch zero between them, and idle() would report no work with half a text still to
        // come.
        std::lock_guard life(life_mutex_);
        ++pending_jobs_;
      }
      std::lock_guard lock(shard.mutex);
      // One waiting input goes ahead of the rest, so a long text does not block a key or click
      // until its end. The rest joins the backlog, where the queue's capacity check cannot drop
      // it.
      if (!shard.queue.empty()) {
        shard.backlog.push_back(std::move(shard.queue.front()));
        shard.queue.pop_front();
      }
      shard.backlog.push_back(std::move(*continuation));
      job_done();
    }
  } else {
    job_done();
  }
}

InjectionResult ReplayShards::inject_with_deadline(const ReplayJob& job, bool& timed_out) {
  // The key comes from the job's own pid, not from the shard running it. A job sent through the
  // shared shard is thus still held to one injection at a time for its process.
  const auto key = shard_key(job);
  {
    std::lock_guard lock(injecting_mutex_);
    // After a timeout the old injection may still be running. Until it ends, further jobs for that
    // target fail at once with this error and start no second thread.
    if (!injecting_.insert(key).second) return InjectionResult{"previous target injection is still in progress"};
  }
  // Held by shared pointer, and the job is captured by copy, because the injection thread can
  // outlive this call.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<InjectionResult> result;
    std::atomic<bool> cancelled{false};
  };
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard life(life_mutex_);
    ++live_threads_;
    ++inject_threads_;
  }
  std::thread([this, shared, job, key] {
    set_current_thread_name("tavix-rc-inject");
    // Called without any of this class's locks and at the same time for different targets, so the
    // host has to cope with concurrent calls.
    auto result = host_.inject(job, shared->cancelled);
    {
      std::lock_guard lock(injecting_mutex_);
      // The target is released before the result is handed over. Otherwise the shard could wake,
      // start its next job and find its own finished injection still marked as running.
      injecting_.erase(key);
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done.notify_all();
    }
    // The last step of the thread: once `live_threads_` reaches zero, stop() may return and the
    // object may be destroyed.
    std::lock_guard life(life_mutex_);
    --live_threads_;
    --inject_threads_;
    life_cv_.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate is tested once more at the deadline, so a result that is there by then still
  // counts and is not a timeout.
  if (shared->done.wait_for(lock, options_.deadline, [&] { return shared->result.has_value(); }))
    return *shared->result;
  // Only a request: the thread goes on until the host's inject() returns, and its late result is
  // read by nobody.
  shared->cancelled = true;
  timed_out = true;
  return InjectionResult{};
}

}  // namespace tavix::remote_control::sessions
