#include "meeting/share_pump.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <span>
#include <variant>

#include "base/frame_timeline.hpp"
#include "base/thread.hpp"
#include "logging/log.hpp"
#include "platform/window_info/window_info.hpp"
#include "session/state/remote_input.hpp"
#include "share/capture/capture_target.hpp"
#include "share/publisher/frame_push.hpp"
#include "share/publisher/publication.hpp"

namespace tavix::meeting {

namespace {

// How long whether a shared window is minimised is kept.
constexpr auto kMinimizedLook = std::chrono::milliseconds(250);

// How often a picture the source refused is offered again. The source's
// limit lets a frame through one interval after the last it took, and any
// frame once two intervals have passed without one; the aligned times it
// judges by may trail the pump's clock by up to an interval. Each offer
// comes an interval and a half after the refusal before it: later than a
// source at the share's rate brings its next frame, which an offer of the
// older picture would otherwise make too early in turn.
constexpr int kOffers = 4;
std::uint64_t offer_delay_us(std::uint64_t interval_us) { return interval_us + interval_us / 2; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t wall_us(Clocks& clocks) {
  const auto since = clocks.wall_now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

void raise(double& maximum, double value) {
  if (!std::isnan(value) && value > maximum) maximum = value;
}

}  // namespace

// ---- the grid clock ---------------------------------------------------------------------------

std::optional<std::uint32_t> macroblock_cap(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t mb = ((std::uint64_t(width) + 15) / 16) * ((std::uint64_t(height) + 15) / 16);
  if (mb <= 17'280) return 120;
  if (mb <= 34'560) return 60;
  if (mb <= 69'120) return 30;
  return std::nullopt;
}

std::uint64_t pacing_interval_us(std::uint64_t configured_interval_us, std::uint32_t width, std::uint32_t height) {
  const auto cap = macroblock_cap(width, height);
  if (!cap) return configured_interval_us;
  return std::max<std::uint64_t>(configured_interval_us, 1'000'000 / *cap);
}

std::optional<std::uint64_t> GridClock::admit(std::uint64_t capture_us, std::uint64_t interval_us,
                                              std::optional<std::uint64_t> at_us) {
  const std::uint64_t at = std::max(capture_us, at_us.value_or(capture_us));
  if (!started) {
    started = true;
    next_slot = saturating_add(at, interval_us);
    last_capture = capture_us;
    return at;
  }
  const std::uint64_t half = interval_us / 2;
  // A frame up to half an interval early takes the slot. A source at the
  // share's own rate (a 30 fps video in a 30 fps share) delivers about one
  // frame a slot, each a few milliseconds early or late as the machine
  // schedules the painter and the capture; refusing every early one lost
  // 4 to 6 of its 30 frames a second.
  const bool near_slot = at >= saturating_sub(next_slot, half);
  // So does one that comes half an interval or more after the frame that
  // took the previous slot, and not before that slot's time. The grid's
  // phase is its first frame's, which the share's first capture reads
  // whenever the share starts, so the frames of a source at the share's rate
  // may all come more than half an interval before their slots: on time
  // all the same. Made to wait for their slots, each of them waited up to
  // half an interval (the live glass bench's pump stage 3.1 ms p50 in one
  // run of four, 0.5 to 0.6 in the others). The pushed times still step by
  // whole intervals: one frame a slot, none more than an interval early.
  const bool on_cadence = at >= saturating_sub(next_slot, interval_us) && at >= saturating_add(last_capture, half);
  if (!near_slot && !on_cadence) return std::nullopt;
  std::uint64_t n = saturating_add(next_slot, interval_us);
  // More than one interval late: the grid starts again from this frame.
  if (at >= n) n = saturating_add(at, interval_us);
  next_slot = n;
  last_capture = capture_us;
  return n >= interval_us ? n - interval_us : 0;
}

std::uint64_t GridClock::due(std::uint64_t capture_us, std::uint64_t interval_us) const {
  if (!started) return 0;
  const std::uint64_t half = interval_us / 2;
  // On time for its source, but before the previous slot's time: the source
  // runs a little faster than the grid. Its next frame comes before this
  // one's slot and takes it, so that one frame is lost and none waits; only
  // a frame that no newer one follows goes at its slot.
  if (capture_us >= saturating_add(last_capture, half)) return next_slot;
  // Another frame of a burst: as soon as a frame would be admitted, which
  // is its slot at the latest.
  return std::max(saturating_sub(next_slot, interval_us),
                  std::min(saturating_sub(next_slot, half), saturating_add(last_capture, half)));
}

// ---- the region warning -----------------------------------------------------------------------

void emit_region_warning(const MeetingApp& app, const capture::TargetCatalog& catalog, std::uint32_t window_id,
                         std::optional<bool>& last_sent) {
  const auto record = catalog.get(window_id);
  if (!record) return;
  if (last_sent && *last_sent == record->off_display) return;
  last_sent = record->off_display;
  json::OrderedJson payload = json::OrderedJson::object();
  payload["windowId"] = window_id;
  if (auto label = capture::label_for_selector(record->title)) payload["selectorLabel"] = *label;
  else payload["selectorLabel"] = nullptr;
  payload["outsideDisplay"] = record->off_display;
  app.emit("region-warning", payload);
}

// ---- the pump ---------------------------------------------------------------------------------

SharePump::SharePump(std::uint32_t window_id, std::uint32_t share_fps, publisher::ShareKind kind, PumpPorts ports)
    : window_id_(window_id),
      share_fps_(share_fps),
      kind_(kind),
      ports_(std::move(ports)),
      clocks_(ports_.clocks != nullptr ? *ports_.clocks : system_clocks()),
      configured_interval_us_(1'000'000 / std::max<std::uint32_t>(share_fps, 1)) {
  TAVIX_INFO(kSessionTarget,
             "windows session: share {} frame clock=grid ({} fps: publishing the push gate's ladder point, not the "
             "frame's capture instant)",
             window_id_, share_fps_);
  last_push_ = last_refresh_ = started_ = clocks_.mono_now();
}

std::chrono::milliseconds SharePump::begin_pass() {
  if (ports_.region_warning) ports_.region_warning(window_id_, region_warning_sent_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clocks_.mono_now() - started_);
  const bool input = ports_.remote_input_active && ports_.remote_input_active(window_id_);
  refresh_period_ = input || elapsed.count() <= 4 ? kFastRefresh : kSlowRefresh;
  return refresh_period_;
}

std::chrono::nanoseconds SharePump::refresh_due_in() {
  const auto due = std::max(last_push_, last_refresh_) + refresh_period_;
  const auto now = clocks_.mono_now();
  return due > now ? std::chrono::nanoseconds(due - now) : std::chrono::nanoseconds(0);
}

void SharePump::on_statistics_tick() {
  const auto& s = stats_;
  const double seconds = static_cast<double>(kStatisticsPeriod.count());
  const double pushed = static_cast<double>(s.pushed);
  TAVIX_INFO(kSessionTarget,
             "windows session: share {} pump_pushed={} accepted={} frame(s) in the last {}s ({:.1f} fps), "
             "push_failed={} source_rejected={} gate_skipped={} avg_convert_ms={:.2f} "
             "avg_capture_frame_return_ms={:.2f} max_capture_age_ms={:.1f} max_convert_ms={:.2f} "
             "max_capture_frame_return_ms={:.2f} push_gate_fps={}",
             window_id_, s.pushed, s.accepted, kStatisticsPeriod.count(), pushed / seconds, s.push_failed,
             s.source_rejected, s.gate_skipped, s.pushed == 0 ? 0.0 : s.convert_ms_sum / pushed,
             s.pushed == 0 ? 0.0 : s.capture_frame_return_ms_sum / pushed, s.max_capture_age_ms, s.max_convert_ms,
             s.max_capture_frame_return_ms, share_fps_);
  stats_ = {};
}

std::chrono::steady_clock::time_point next_statistics_tick(std::chrono::steady_clock::time_point due,
                                                           std::chrono::steady_clock::time_point now) {
  const auto next = due + SharePump::kStatisticsPeriod;
  return next > now ? next : now + SharePump::kStatisticsPeriod;
}

bool SharePump::current_region_frame(const capture::CapturedFrame& frame) {
  const auto record = ports_.target_record ? ports_.target_record(window_id_) : std::nullopt;
  return record && frame.region_generation && *frame.region_generation == record->generation;
}

PushOutcome SharePump::push_and_record(const capture::CapturedFrame& frame, std::uint64_t timestamp_us) {
  const PushResult result = ports_.push(frame, frame_counter_, timestamp_us);
  if (result.outcome == PushOutcome::failed) {
    ++stats_.push_failed;
    return PushOutcome::failed;
  }
  ++stats_.pushed;
  if (result.outcome == PushOutcome::accepted) ++stats_.accepted;
  else ++stats_.source_rejected;
  stats_.convert_ms_sum += result.convert_ms;
  stats_.capture_frame_return_ms_sum += result.capture_frame_return_ms;
  raise(stats_.max_capture_age_ms, result.capture_age_ms);
  raise(stats_.max_convert_ms, result.convert_ms);
  raise(stats_.max_capture_frame_return_ms, result.capture_frame_return_ms);
  last_push_ = clocks_.mono_now();
  return result.outcome;
}

void SharePump::note_answer(PushOutcome outcome, bool new_picture) {
  if (outcome == PushOutcome::failed) return;
  if (outcome == PushOutcome::accepted) {
    refused_ = false;
    offers_left_ = 0;
    return;
  }
  // A refused repeat of a picture the source already took changes nothing.
  if (!new_picture && !refused_) return;
  if (new_picture) {
    refused_ = true;
    offers_left_ = kOffers;
  }
  offer_due_us_ = saturating_add(wall_us(clocks_), offer_delay_us(offer_interval_us_));
}

const capture::CapturedFrame* SharePump::current_last_frame() {
  if (!last_frame_) return nullptr;
  if (region_share() && !current_region_frame(*last_frame_)) {
    give_back(*last_frame_);
    last_frame_.reset();
    refused_ = false;
    offers_left_ = 0;
    return nullptr;
  }
  if (minimized_window()) return nullptr;
  return &*last_frame_;
}

void SharePump::offer_again() {
  if (!offering_again()) return;
  const auto now = wall_us(clocks_);
  if (now < offer_due_us_) return;  // woken early: the task arms the wait again
  const auto* frame = current_last_frame();
  if (frame == nullptr) {
    // Minimised or gone: the frames after the restore, or the refreshes,
    // carry on.
    offers_left_ = 0;
    return;
  }
  --offers_left_;
  ++frame_counter_;
  // As a refresh goes: at the time it is sent, the grid left alone.
  const auto outcome = push_and_record(*frame, now);
  if (outcome == PushOutcome::failed) {
    offer_due_us_ = saturating_add(now, offer_delay_us(offer_interval_us_));
    return;
  }
  note_answer(outcome, false);
}

void SharePump::give_back(capture::CapturedFrame& frame) {
  if (ports_.give_back) ports_.give_back(std::move(frame.bytes));
}

void SharePump::drop_waiting() {
  if (!waiting_) return;
  ++stats_.gate_skipped;
  give_back(*waiting_);
  waiting_.reset();
}

bool SharePump::minimized_window() {
  return window_share() && ports_.window_minimized && ports_.window_minimized(window_id_);
}

bool SharePump::hold_if_minimized(capture::CapturedFrame& frame) {
  if (!minimized_window()) return false;
  if (!holding_) {
    holding_ = true;
    TAVIX_WARN(kSessionTarget,
               "windows session: share {} HOLDING last frame: window is minimized; frames resume on restore",
               window_id_);
  }
  give_back(frame);
  return true;
}

std::optional<std::chrono::microseconds> SharePump::slot_due_in() const {
  // A waiting frame is newer than the refused one, and goes within an
  // interval.
  const std::optional<std::uint64_t> due = waiting_           ? std::optional(waiting_due_us_)
                                           : offering_again() ? std::optional(offer_due_us_)
                                                              : std::nullopt;
  if (!due) return std::nullopt;
  const auto now = wall_us(clocks_);
  return std::chrono::microseconds(*due > now ? *due - now : 0);
}

void SharePump::on_frame(std::optional<capture::CapturedFrame> frame) {
  if (!frame) return;
  if (region_share() && !current_region_frame(*frame)) {
    // Cropped for a placement the region has since left.
    TAVIX_DEBUG(kSessionTarget, "windows session: share {} dropped stale GPU ROI frame", window_id_);
    give_back(*frame);
    return;
  }
  if (hold_if_minimized(*frame)) {
    // What it waited to show is older than the frame held back.
    if (waiting_) {
      give_back(*waiting_);
      waiting_.reset();
    }
    return;
  }
  const auto interval = pacing_interval_us(configured_interval_us_, frame->width, frame->height);
  const auto timestamp = grid_.admit(frame->captured_at_us, interval);
  // Whatever waited for a slot is older than this frame.
  drop_waiting();
  if (!timestamp) {
    // Too early for its slot: it waits, unless a newer one comes first. The
    // grid does not move while it waits: only an admitted frame moves it,
    // and that one replaces the waiting frame.
    waiting_due_us_ = grid_.due(frame->captured_at_us, interval);
    waiting_ = std::move(frame);
    waiting_interval_us_ = interval;
    return;
  }
  push_admitted(std::move(*frame), *timestamp);
}

void SharePump::on_slot_due() {
  if (!waiting_) {
    offer_again();
    return;
  }
  if (region_share() && !current_region_frame(*waiting_)) {
    TAVIX_DEBUG(kSessionTarget, "windows session: share {} dropped stale GPU ROI frame", window_id_);
    give_back(*waiting_);
    waiting_.reset();
    return;
  }
  if (hold_if_minimized(*waiting_)) {
    waiting_.reset();
    return;
  }
  const auto now = wall_us(clocks_);
  if (now < waiting_due_us_) return;  // woken early: the task arms the wait again
  // Admitted as at the time it goes (now), never at its capture time, which
  // the grid refused: it carries the slot's timestamp.
  const auto timestamp = grid_.admit(waiting_->captured_at_us, waiting_interval_us_, now);
  if (!timestamp) return;
  auto frame = std::move(*waiting_);
  waiting_.reset();
  push_admitted(std::move(frame), *timestamp);
}

void SharePump::push_admitted(capture::CapturedFrame frame, std::uint64_t timestamp_us) {
  if (holding_) {
    holding_ = false;
    TAVIX_INFO(kSessionTarget, "windows session: share {} resumed pushing (window restored)", window_id_);
  }
  ++frame_counter_;
  if (!first_frame_logged_) {
    first_frame_logged_ = true;
    TAVIX_INFO(kSessionTarget, "windows session: share {} pushed first frame {}x{}", window_id_, frame.width,
               frame.height);
  }
  // A failed push keeps the previous last frame for the refreshes.
  const auto outcome = push_and_record(frame, timestamp_us);
  if (outcome == PushOutcome::failed) {
    give_back(frame);
    return;
  }
  if (last_frame_) give_back(*last_frame_);
  last_frame_ = std::move(frame);
  offer_interval_us_ = pacing_interval_us(configured_interval_us_, last_frame_->width, last_frame_->height);
  note_answer(outcome, true);
}

void SharePump::on_refresh() {
  last_refresh_ = clocks_.mono_now();
  // A frame waiting for its slot is newer than the last frame, and the slot
  // sends it within an interval: repeating the older picture meanwhile
  // would only show it again.
  if (waiting_) return;
  const auto* frame = current_last_frame();
  if (frame == nullptr) return;
  if (clocks_.mono_now() - last_push_ < refresh_period_) return;
  ++frame_counter_;
  // The grid is left alone: a refresh carries the time it is sent at.
  const auto outcome = push_and_record(*frame, wall_us(clocks_));
  if (outcome == PushOutcome::failed) return;
  TAVIX_DEBUG(kSessionTarget, "windows session: share {} idle-refresh pushed last frame (static content)", window_id_);
  note_answer(outcome, false);
}

// ---- the task ---------------------------------------------------------------------------------

PumpPorts share_pump_ports(const MeetingApp& app, const SharePumpInputs& inputs) {
  PumpPorts ports;
  ports.push = [cell = inputs.published_track, window_id = inputs.window_id](
                   const capture::CapturedFrame& frame, std::uint64_t, std::uint64_t timestamp_us) {
    // The slot's lock is held only for the copy, so a recovery can swap the
    // publication between two pushes.
    std::shared_ptr<publisher::PublishedVideo> track;
    if (cell) {
      std::lock_guard lock(cell->mutex);
      track = cell->record;
    }
    if (!track || !track->push) return PushResult{};
    publisher::ShareFrame share;
    share.width = frame.width;
    share.height = frame.height;
    share.payload = publisher::BgraPayload{std::span<const std::uint8_t>(frame.bytes), frame.stride};
    const bool timeline = frame_timeline::enabled();
    const std::uint64_t pushing_us = timeline ? frame_timeline::wall_now_us() : 0;
    const auto report = publisher::push_frame(*track->push, share, timestamp_us);
    if (timeline) {
      frame_timeline::note("captured", timestamp_us, frame.captured_at_us, window_id);
      frame_timeline::note("pushing", timestamp_us, pushing_us, window_id);
      frame_timeline::note("converted", timestamp_us, pushing_us + std::uint64_t(report.convert_ms * 1000), window_id);
      frame_timeline::note_now("delivered", timestamp_us, window_id);
    }
    PushResult out;
    out.outcome = report.accepted == 1   ? PushOutcome::accepted
                  : report.accepted == 0 ? PushOutcome::rejected
                                         : PushOutcome::failed;
    out.convert_ms = report.convert_ms;
    out.capture_frame_return_ms = report.capture_frame_return_ms;
    out.capture_age_ms = report.age_ms;
    return out;
  };
  ports.target_record = [](std::uint32_t window_id) { return capture::target_catalog().get(window_id); };
  // Asked for every frame: the answer is kept for a while, since each ask
  // is a round trip to the server the painting clients keep busy (about
  // 180 ms of every second of a push thread with four changing 1080p
  // windows), and a minimised window sends no frames to ask about anyway.
  struct XState {
    std::mutex mutex;
    bool tried = false;
    std::unique_ptr<platform::window_info::X11Connection> connection;
    std::uint64_t handle = 0;
    bool iconic = false;
    MonoTime looked{};
  };
  ports.window_minimized = [x = std::make_shared<XState>()](std::uint32_t window_id) {
    const auto target = capture::capture_targets().resolve(window_id);
    if (!target || target->kind != platform::input::TargetKind::window) return false;
    std::lock_guard lock(x->mutex);
    if (!x->tried) {
      x->tried = true;
      x->connection = platform::window_info::X11Connection::open();
    }
    if (!x->connection) return false;
    const auto now = system_clocks().mono_now();
    if (x->handle == target->key.handle && x->looked != MonoTime{} && now - x->looked < kMinimizedLook)
      return x->iconic;
    x->iconic = platform::window_info::window_iconic(*x->connection, static_cast<std::uint32_t>(target->key.handle))
                    .value_or(false);
    x->handle = target->key.handle;
    x->looked = now;
    return x->iconic;
  };
  ports.region_warning = [app](std::uint32_t window_id, std::optional<bool>& last_sent) {
    emit_region_warning(app, capture::target_catalog(), window_id, last_sent);
  };
  ports.remote_input_active = [](std::uint32_t window_id) { return session::remote_input_deadline_active(window_id); };
  if (inputs.slot) {
    ports.give_back = [slot = std::weak_ptr<capture::LatestFrameSlot>(inputs.slot)](std::vector<std::uint8_t> bytes) {
      if (auto s = slot.lock()) s->give_back(std::move(bytes));
    };
  }
  return ports;
}

namespace {

// The three wake-ups, each of its own type so that the result of the wait
// names the one that came.
struct StatisticsTick {};
struct RefreshDue {};
struct FrameWake {};
struct SlotDue {};

Task<StatisticsTick> statistics_tick(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return StatisticsTick{};
}
Task<RefreshDue> refresh_due(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return RefreshDue{};
}
Task<SlotDue> slot_due(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return SlotDue{};
}
Task<FrameWake> frame_wake(PumpWakeup& wakeup) {
  co_await wakeup.wait();
  co_return FrameWake{};
}

}  // namespace

namespace {

// The pump's loop, on the share's push thread.
Task<void> pump_loop(SharePumpInputs inputs, PumpPorts ports, CancellationToken abort) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  SharePump pump(inputs.window_id, inputs.share_fps, inputs.kind, std::move(ports));
  // An abort wakes the pump; the slot is then never looked at.
  auto wake = abort.on_cancel([wakeup = inputs.wakeup] { wakeup->notify(); });
  asio::steady_timer statistics(executor, std::chrono::steady_clock::now());  // the first tick at once
  for (;;) {
    if (abort.is_cancelled()) co_return;
    pump.begin_pass();
    asio::steady_timer refresh(executor, pump.refresh_due_in());
    // Armed only while a frame waits for its slot.
    const auto due_in = pump.slot_due_in();
    asio::steady_timer slot(
        executor, due_in ? std::chrono::steady_clock::now() + *due_in : std::chrono::steady_clock::time_point::max());
    auto woke = co_await on_strand(statistics_tick(statistics) || refresh_due(refresh) || slot_due(slot) ||
                                   frame_wake(*inputs.wakeup));
    if (abort.is_cancelled()) co_return;
    if (inputs.generation->load() != inputs.start_generation) co_return;
    if (std::holds_alternative<StatisticsTick>(woke)) {
      pump.on_statistics_tick();
      statistics.expires_at(next_statistics_tick(statistics.expiry(), std::chrono::steady_clock::now()));
    } else if (std::holds_alternative<RefreshDue>(woke)) {
      pump.on_refresh();
    } else if (std::holds_alternative<SlotDue>(woke)) {
      pump.on_slot_due();
    } else {
      pump.on_frame(inputs.slot->take());
    }
  }
}

}  // namespace

Task<void> run_share_frame_pump(SharePumpInputs inputs, PumpPorts ports, CancellationToken abort) {
  // A push converts a whole frame and hands it to the engine (a few
  // milliseconds of work, more under load, and the delivery's pacing sleep):
  // blocking work that would hold one of the runtime's workers, and a
  // different one at almost every frame, each with the frame's megabytes
  // cold in its cache. Each share's pump runs on a thread of its own, its
  // waits included: the capture's wake-up reaches that thread directly.
  // Run on the runtime with only its pushes sent here, each frame first
  // woke a worker and passed through a strand there before the hop to the
  // push thread, which on a loaded machine made up nearly all of the time
  // from the capture to the push (0.35 to 0.4 ms at the median, 6 to 7.5 ms
  // at the 95th percentile, with two shares at a load of about 50), and
  // waited whenever the runtime's workers were busy.
  asio::thread_pool push_thread(1);
  asio::post(push_thread,
             [name = fmt::format("tavix-share-push-{}", inputs.window_id)] { set_current_thread_name(name); });
  const auto wakeup = inputs.wakeup;
  co_await asio::co_spawn(push_thread, pump_loop(std::move(inputs), std::move(ports), std::move(abort)),
                          asio::use_awaitable);
  // The notification that ended the pump may still hold the push thread's
  // executor on the capture thread.
  if (wakeup) wakeup->settle();
}

void spawn_share_frame_pump(FramePumpArgs args) {
  const MeetingApp& app = *args.app;
  SharePumpInputs inputs;
  inputs.window_id = args.window_id;
  {
    std::lock_guard lock(args.published_track->mutex);
    inputs.share_fps = args.published_track->frame_rate;
  }
  inputs.kind = args.kind;
  inputs.generation = args.generation;
  inputs.start_generation = args.join_generation;
  inputs.published_track = args.published_track;
  inputs.slot = args.cells.slot;
  inputs.wakeup = std::make_shared<PumpWakeup>(app.rt().executor());
  if (args.cells.signal) {
    args.cells.signal->set_on_raise([wakeup = std::weak_ptr<PumpWakeup>(inputs.wakeup)] {
      if (auto w = wakeup.lock()) w->notify();
    });
  }
  // The frames stored before the pump was listening are in the slot.
  inputs.wakeup->notify();
  auto ports = share_pump_ports(app, inputs);
  // The task keeps the app alive; the ports only borrow it.
  app.rt().spawn("share-frame-pump",
                 [](std::shared_ptr<const MeetingApp> keep, SharePumpInputs in, PumpPorts p,
                    CancellationToken abort) -> Task<void> {
                   (void)keep;
                   co_await run_share_frame_pump(std::move(in), std::move(p), std::move(abort));
                 }(args.app, std::move(inputs), std::move(ports), std::move(args.cancel)));
}

}  // namespace tavix::meeting
