/*
 * Turns admitted remote input into replay jobs, or into refusals, on a single thread. enqueue
 * starts that thread on first use and pushes into the queue; run takes one job at a time and
 * passes it to resolve, which ends either in refuse or in the host's replay dispatch.
 * Authorization is checked at the start of resolve and again under the handover lock, since the
 * steps between take time. The queue, the target maps and the thread handle have separate mutexes,
 * so a slow resolve never blocks a push.
 */
#include "remote_control/sessions/resolver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/sessions/dispatch.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;
using F = RemoteControlFailureCode;

// Keeps hover and drag motion from flooding the log: a move is logged only when its seq is a
// multiple of 120, so 240 is logged and 241 is not.
bool quiet_move(const RemoteControlMessage& m) {
  return m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && m.seq % 120 != 0;
}

// The number of scalar values, and the byte length of the first `limit`.
std::pair<std::size_t, std::size_t> count_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0, count = 0, cut = text.size();
  while (pos < text.size()) {
    // Noted before the character that would exceed the limit, so the cut falls between characters.
    // With limit 2, "aéb" has 3 characters in 4 bytes and is cut at byte 3, after the two-byte é.
    if (count == limit) cut = pos;
    if (!decode_utf8(text, pos)) ++pos;  // a stray byte counts as one
    ++count;
  }
  return {count, count > limit ? cut : text.size()};
}

}  // namespace

std::optional<CoalescingKey> coalescing_key(const RemoteControlMessage& m) {
  // A move with a button held is a drag whose path matters, so it gets no key and stays in order
  // with the clicks around it.
  if (m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && m.buttons.value_or(0) == 0)
    return CoalescingKey{m.controller_id, m.window_id, UnreliableLane::PointerMove};
  // A wheel step with the version-2 identity is kept apart, because a job replaced in the queue
  // gets no result of its own.
  if (m.kind == RemoteControlType::wheel && !is_complete_v2(m))
    return CoalescingKey{m.controller_id, m.window_id, UnreliableLane::Wheel};
  return std::nullopt;
}

// Jobs without a key are queued without a size check here. A keyed job first looks for an entry
// with the same key, so there is at most one entry per key and the scan covers at most 256.
ResolveQueue::Pushed ResolveQueue::push(ResolveJob job) {
  auto key = coalescing_key(job.message);
  std::lock_guard lock(mutex_);
  if (!key) {
    ordered_.push_back(std::move(job));
    ready_.notify_one();
    return Pushed::queued;
  }
  for (auto& [queued_key, queued] : high_rate_) {
    if (queued_key != *key) continue;
    auto& older = queued.message;
    auto& newer = job.message;
    // A replaced hover move loses nothing, as the newer position stands for both, but wheel deltas
    // are relative and must add up: -3 followed by -2 becomes -5. They are added only under the
    // same delta_mode, and an axis missing from both stays missing.
    if (older.kind == RemoteControlType::wheel && newer.kind == RemoteControlType::wheel &&
        older.delta_mode.value_or(0) == newer.delta_mode.value_or(0)) {
      const auto sum = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
        if (!a && !b) return std::nullopt;
        return a.value_or(0) + b.value_or(0);
      };
      newer.delta_x = sum(older.delta_x, newer.delta_x);
      newer.delta_y = sum(older.delta_y, newer.delta_y);
    }
    // The newer job takes the older one's position in the queue, so steady motion cannot push
    // itself back. No wake-up is needed, since the push that created the entry already sent one.
    queued = std::move(job);
    return Pushed::coalesced;
  }
  // Reached only by a new key, so a full queue still accepts newer motion for the keys it holds.
  if (high_rate_.size() >= kHighRateCapacity) return Pushed::refused;
  high_rate_.emplace_back(std::move(*key), std::move(job));
  ready_.notify_one();
  return Pushed::queued;
}

// The caller must hold mutex_.
std::optional<ResolveJob> ResolveQueue::pop_locked() {
  if (!ordered_.empty()) {
    auto job = std::move(ordered_.front());
    ordered_.pop_front();
    return job;
  }
  if (!high_rate_.empty()) {
    auto job = std::move(high_rate_.front().second);
    high_rate_.pop_front();
    return job;
  }
  return std::nullopt;
}

std::optional<ResolveJob> ResolveQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return stopped_ || !ordered_.empty() || !high_rate_.empty(); });
  // Tested before popping, so jobs still waiting at stop are not handed out.
  if (stopped_) return std::nullopt;
  auto job = pop_locked();
  // Counted under the same lock as the pop; otherwise idle could report true between the job
  // leaving the queue and its being counted.
  if (job) ++unfinished_;
  return job;
}

void ResolveQueue::finished() {
  std::lock_guard lock(mutex_);
  if (unfinished_ > 0) --unfinished_;
}

bool ResolveQueue::idle() const {
  std::lock_guard lock(mutex_);
  return unfinished_ == 0 && ordered_.empty() && high_rate_.empty();
}

// Never blocks and leaves unfinished_ alone, so a job taken this way must not be followed by
// finished.
std::optional<ResolveJob> ResolveQueue::try_take() {
  std::lock_guard lock(mutex_);
  return pop_locked();
}

void ResolveQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  ready_.notify_all();
}

std::size_t ResolveQueue::ordered_size() const {
  std::lock_guard lock(mutex_);
  return ordered_.size();
}

std::size_t ResolveQueue::high_rate_size() const {
  std::lock_guard lock(mutex_);
  return high_rate_.size();
}

Resolver::Resolver(RemoteControlCore& core, Clocks& clocks, Revocations& revocations, ResolveHost& host)
    : core_(core), clocks_(clocks), revocations_(revocations), host_(host) {}

Resolver::~Resolver() { stop(); }

// The handle is moved out under the lock but joined outside it, so a job in progress does not keep
// thread_mutex_ locked. A second call finds an empty handle and skips the join. Must not be called
// from the resolver thread, which cannot join itself.
void Resolver::stop() {
  std::thread thread;
  {
    std::lock_guard lock(thread_mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  queue_.stop();
  if (thread.joinable()) thread.join();
}

void Resolver::enqueue(ResolveJob job) {
  std::call_once(started_, [this] {
    std::lock_guard lock(thread_mutex_);
    // Checked under thread_mutex_, so a first enqueue after stop starts no thread that nobody
    // would join.
    if (!stopped_) thread_ = std::thread([this] { run(); });
  });
  // Copied for the log lines below, because job is moved into the queue.
  const auto window = job.message.window_id;
  const auto controller = job.message.controller_id;
  const auto seq = job.message.seq;
  const auto pushed = queue_.push(std::move(job));
  if (pushed == ResolveQueue::Pushed::queued) return;
  if (pushed == ResolveQueue::Pushed::coalesced) {
    TAVIX_DEBUG(kTarget, "remote-control: coalesced queued high-rate resolve event");
    return;
  }
  const auto count = dropped_.fetch_add(1) + 1;
  // Warns at drops 1, 64, 128 and so on; the ones between go to the debug log, so saturation does
  // not also flood the warnings.
  if (count == 1 || count % 64 == 0)
    TAVIX_WARN(
        kTarget,
        "remote-control: dropped {} saturated high-rate resolve event(s); latest window {} controller='{}' seq={}",
        count, window, logging::neutralize(controller), seq);
  else
    TAVIX_DEBUG(kTarget, "remote-control: dropping saturated high-rate resolve for window {} controller='{}' seq={}",
                window, logging::neutralize(controller), seq);
}

bool Resolver::idle() const { return queue_.idle(); }

void Resolver::run() {
  while (auto job = queue_.take()) {
    resolve(std::move(*job));
    // Called only after resolve returns, so idle stays false while the job is being worked on.
    queue_.finished();
  }
}

// True lets the input go on. A release that core_ matches to held input passes even without
// authorization, since dropping it could leave a button or key down in the target.
bool Resolver::recheck_authorization(const RemoteControlMessage& m) {
  if (drop_input_if_unauthorized(core_, m) || core_.releases_held_input(m)) return true;
  if ((m.kind == RemoteControlType::pointer || m.kind == RemoteControlType::key) &&
      m.action == RemoteControlAction::up) {
    TAVIX_INFO(kTarget, "remote-control: dropping resolved release {} from '{}', no longer authorized and nothing held",
               packet_summary(m), logging::neutralize(m.controller_id));
    return false;
  }
  TAVIX_DEBUG(kTarget, "remote-control: dropping resolved input from '{}' for window {}, no longer authorized",
              logging::neutralize(m.controller_id), m.window_id);
  return false;
}

// Input without an envelope is dropped without a result. With record set, the outcome must first
// be accepted by core_, and if it is not, nothing is published; without it, the result goes out
// unrecorded.
void Resolver::refuse(const ResolveJob& job, std::string outcome, F code, bool record) {
  if (!job.envelope) return;
  if (record && !core_.record_operation_result(
                    *job.envelope,
                    remote_control::protocol::OperationResult{outcome, code, RemoteControlDeliveryRoute::resolve, {}}))
    return;
  if (!job.reply_identity) return;
  host_.publish_result(build_result_message(
      *job.envelope, *job.reply_identity,
      OperationOutcome{std::move(outcome), code, RemoteControlDeliveryRoute::resolve}, clocks_.wall_now()));
}

// The host is asked on every call, so a window that is gone is noticed at once; only the frame is
// cached. A frame stored at 0 s is returned at 0.4 s, while a call at 1.2 s stores the new one.
// Hits do not extend its life.
ShareTargetAnswer Resolver::cached_share_target(std::uint32_t window_id) {
  auto answer = host_.visible_share_target(window_id);
  const auto now = clocks_.mono_now();
  {
    std::lock_guard lock(targets_mutex_);
    auto it = cached_targets_.find(window_id);
    if (answer.kind == ShareTargetAnswer::Kind::found) {
      if (it != cached_targets_.end() &&
          remote_control::protocol::elapsed_since(it->second.second, now) <= kShareTargetCacheLife)
        return ShareTargetAnswer{ShareTargetAnswer::Kind::found, it->second.first};
      cached_targets_[window_id] = {answer.frame, now};
    } else if (it != cached_targets_.end()) {
      cached_targets_.erase(it);
    }
  }
  // Reached on a first or expired frame and on each answer other than found, but not on a cache
  // hit, which returns above. The host is called after targets_mutex_ is released.
  host_.release_window_keys(window_id);
  return answer;
}

void Resolver::forget_share_targets(std::optional<std::uint32_t> window_id) {
  std::lock_guard lock(targets_mutex_);
  if (!window_id) {
    cached_targets_.clear();
    recent_targets_.clear();
    return;
  }
  cached_targets_.erase(*window_id);
  recent_targets_.erase(*window_id);
}

// An owner of 0 counts as unknown. The process last recorded by resolve then stands in for up to
// 250 ms: after 200 ms it is still returned, after 300 ms it is erased and the caller gets none.
std::optional<std::uint32_t> Resolver::share_target_pid(std::uint32_t window_id) {
  if (auto pid = host_.owner_pid(window_id); pid && *pid > 0) return pid;
  std::lock_guard lock(targets_mutex_);
  auto it = recent_targets_.find(window_id);
  if (it == recent_targets_.end()) return std::nullopt;
  if (remote_control::protocol::elapsed_since(it->second.first, clocks_.mono_now()) <= kRecentTargetGrace)
    return it->second.second;
  recent_targets_.erase(it);
  return std::nullopt;
}

// Each early return refuses the job, and nothing reaches a replay shard before the last check has
// passed.
void Resolver::resolve(ResolveJob job) {
  auto& m = job.message;
  const std::uint32_t window = m.window_id;
  // Copied, not referenced, because m is moved into the replay job before the last use of these
  // values.
  const std::string controller = m.controller_id;
  const auto notice = [&](RemoteControlStatus status, std::string_view text) {
    host_.publish_failure_notice(m, status_event(controller, status, text, window));
  };

  if (!recheck_authorization(m)) return refuse(job, "unauthorized", F::unauthorized, true);
  if (job.envelope) {
    if (!core_.input_grant_matches(*job.envelope)) return refuse(job, "grantExpired", F::grantExpired, true);
    // Passed on with record false, as the operation is no longer in flight and has no outcome left
    // to record.
    if (!core_.operation_in_flight(*job.envelope, clocks_.mono_now()))
      return refuse(job, "superseded", F::superseded, false);
  }
  if (!host_.session_available()) {
    TAVIX_WARN(kTarget, "remote-control: session state unavailable while resolving input");
    return refuse(job, "resolveFailed", F::resolveFailed, true);
  }

  const auto target = cached_share_target(window);
  using K = ShareTargetAnswer::Kind;
  // A later release for this window would be refused just below and never reach replay, so what
  // the controller holds there is let go now.
  if (target.kind == K::off_screen || target.kind == K::unavailable) {
    revocations_.release_held_inputs(
        core_.take_held_inputs(window, controller),
        target.kind == K::off_screen ? "target window left on-screen list" : "target window closed");
  }
  switch (target.kind) {
    case K::found: break;
    case K::not_shared:
      drop_input_log(m, DropReason::target_unavailable, "window-not-shared");
      host_.send_status(status_event(controller, RemoteControlStatus::stopped, text::kStoppedSharingEnded, window));
      return refuse(job, "targetUnavailable", F::targetUnavailable, true);
    case K::off_screen:
      drop_input_log(m, DropReason::off_screen, "window-off-screen");
      notice(RemoteControlStatus::targetPaused, text::kTargetPaused);
      return refuse(job, "targetOffScreen", F::targetOffScreen, true);
    case K::unavailable:
      drop_input_log(m, DropReason::target_unavailable, "window-closed");
      notice(RemoteControlStatus::targetUnavailable, text::kTargetGone);
      return refuse(job, "targetUnavailable", F::targetUnavailable, true);
  }

  std::optional<std::uint32_t> pid;
  if (host_.is_display_share(window)) pid = 1;
  else pid = share_target_pid(window);
  if (!pid) {
    drop_input_log(m, DropReason::target_unavailable, "target-pid-unavailable");
    notice(RemoteControlStatus::targetUnavailable, text::kTargetAppUnresolved);
    return refuse(job, "resolveFailed", F::resolveFailed, true);
  }
  {
    std::lock_guard lock(targets_mutex_);
    // Feeds the grace period in share_target_pid for the moments when the host cannot name the
    // owner.
    recent_targets_[window] = {clocks_.mono_now(), *pid};
  }

  if (m.kind == RemoteControlType::text && m.text) {
    // Shortened text is still replayed: of 1200 characters, 1000 go on and the controller is told
    // that 200 were not inserted.
    const auto [chars, cut] = count_chars(*m.text, kMaxReplayTextChars);
    if (chars > kMaxReplayTextChars) {
      m.text->resize(cut);
      TAVIX_WARN(kTarget, "remote-control: truncating oversized text replay for window {} from '{}' ({} -> {} chars)",
                 window, logging::neutralize(controller), chars, kMaxReplayTextChars);
      RemoteControlStatusEvent truncated;
      truncated.controller_id = controller;
      truncated.status = std::string(kTextTruncated);
      truncated.message = fmt::format("Remote paste was limited to {} characters; {} characters were not inserted.",
                                      kMaxReplayTextChars, chars - kMaxReplayTextChars);
      truncated.window_id = window;
      host_.send_status(truncated);
    }
  }

  {
    auto active = status_event(controller, RemoteControlStatus::active, text::kActive, window);
    // Stops at the first grant key that yields a token; without one the status goes out with no
    // token.
    for (const auto& key : core_.grant_keys_of_window_controller(window, controller))
      if ((active.grant_token = core_.lookup_grant_token(key))) break;
    host_.emit_local_status(active);
  }

  const auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  // Coordinates are fractions of the target, so 1.2 is remembered as 1.0. Half a position is
  // ignored.
  if (m.x && m.y) core_.remember_pointer_position(window, controller, clamp(*m.x), clamp(*m.y));
  const bool click = m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::down;
  if (click || m.kind == RemoteControlType::key || m.kind == RemoteControlType::text) {
    // Key and text input often carries no position, so the activity is shown at the last
    // remembered pointer position, or in the centre if there is none.
    std::pair<double, double> at{0.5, 0.5};
    if (m.x && m.y) at = {clamp(*m.x), clamp(*m.y)};
    else if (auto last = core_.last_pointer_position(window, controller)) at = *last;
    host_.publish_activity(window, controller, at.first, at.second, click ? "click" : "type");
  }

  // Held from the second check through the dispatch, so a holder of the same lock acts either
  // before the check or after the job is handed over, never between. It is released before
  // refusing, so that publishing does not run under it.
  std::unique_lock handover(revocations_.handover_lock());
  if (!recheck_authorization(m)) {
    handover.unlock();
    return refuse(job, "unauthorized", F::unauthorized, true);
  }
  const auto& f = target.frame;
  if (!quiet_move(m))
    TAVIX_INFO(kTarget, "remote-control: enqueue replay {} frame=({},{} {}x{}) target_pid={}", packet_summary(m), f.x,
               f.y, f.width, f.height, *pid);
  auto releases = core_.reconcile_held_inputs(m, f, *pid);
  if (!releases.empty()) {
    TAVIX_INFO(kTarget, "remote-control: synthesizing {} release event(s) ({})", releases.size(),
               "held input reconciled");
    // Sent ahead of the input itself, so the target sees the old holds end first. They carry no
    // reply identity, as no result is owed for them.
    for (auto& r : releases) host_.dispatch_to_replay_shard(std::move(r), std::nullopt);
  }
  ReplayJob replay;
  // Must be built before the next line moves the message away.
  replay.envelope = remote_control::protocol::operation_envelope(m);
  replay.message = std::move(m);
  replay.target_pid = *pid;
  replay.target_frame = f;
  replay.replay_epoch = core_.replay_epoch(window, controller);
  replay.release = false;
  replay.publish_result = true;
  // A default arrival means none was set, and the replay job then keeps its own initial value.
  if (job.arrival != MonoTime{}) replay.arrival = job.arrival;
  host_.dispatch_to_replay_shard(std::move(replay), job.reply_identity);
}

}  // namespace tavix::remote_control::sessions
